// Where WebKitGTK keeps a page's IndexedDB and local storage, and which folder or file names
// which origin. Pure names and choices; the carry-over (storage_carry_over.h) does the copying.
//
// Measured with WebKitGTK 2.50 (webkit2gtk-4.1, default web context, program name
// com.mervo.studio): under the web view's data folder, $XDG_DATA_HOME/com.mervo.studio, which is
// the app data folder,
//   databases/indexeddb/v1/http_127.0.0.1_{port}/{hash of the database name}/IndexedDB.sqlite3
//   localstorage/http_127.0.0.1_{port}.localstorage   (SQLite; "-wal" and "-shm" beside it)
// The origin is named only by these folder and file names; the SQLite files do not hold it, and
// the newest data may still sit in the "-wal" file. The hashed origin folders of "storage/" hold
// only an empty "origin" file for such a page and are left to the web view.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mervo::webkit_storage {

// data_dir/databases/indexeddb/v1: one folder per origin.
std::filesystem::path indexeddb_folder(const std::filesystem::path& data_dir);
// data_dir/localstorage: a few files per origin.
std::filesystem::path localstorage_folder(const std::filesystem::path& data_dir);

// "http_127.0.0.1_{port}": the IndexedDB folder of the origin http://127.0.0.1:{port}.
std::string origin_folder_name(uint16_t port);
// The port of an IndexedDB origin folder name: "http_127.0.0.1_" and a port from 1 to 65535 in
// decimal without leading zeros, nothing else. Nothing for any other name.
std::optional<uint16_t> origin_folder_port(std::string_view name);

// One file of an origin's local storage: "http_127.0.0.1_{port}.localstorage{part}", where part
// is one of "", "-wal", "-shm", "-journal".
struct LocalStorageFile {
  uint16_t port = 0;
  std::string part;
  bool operator==(const LocalStorageFile&) const = default;
};
std::string localstorage_file_name(const LocalStorageFile& file);
// Nothing for a name that is not such a file.
std::optional<LocalStorageFile> parse_localstorage_file_name(std::string_view name);
// The order in which an origin's local storage files are put in place: the database file last,
// so that it never appears without the log that may hold its newest data. Lower goes first.
int localstorage_placing_order(std::string_view part);

// An origin found in the web view's storage, with the newest write time among its files.
struct OriginSeen {
  uint16_t port = 0;
  std::filesystem::file_time_type newest;
};
// The origin whose data is carried over to `port`: the newest of the others; of equal times the
// one seen first. Nothing when there is no other origin.
std::optional<uint16_t> carry_over_source(std::span<const OriginSeen> seen, uint16_t port);

}  // namespace mervo::webkit_storage
