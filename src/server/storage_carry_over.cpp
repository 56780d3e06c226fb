/*
 * Copies the browser data of the most recently written other local origin to the origin of the new
 * port, so the page finds its data after a port change. carry_over_browser_storage is the entry:
 * it tries each WebView2 IndexedDB folder on its own, then the WebKitGTK layout once. The WebView2
 * path judges a target by its number of entries and copies straight into it. The WebKitGTK path
 * asks for a target without any data, copies under temporary names and renames. An error ends only
 * the step it occurs in, and nothing is reported to the caller.
 */
#include "server/storage_carry_over.h"
#include "base/error.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>

#include "base/paths.h"
#include "platform/files.h"
#include "platform/system_error.h"
#include "server/webkit_storage_layout.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOriginPrefix = "http_127.0.0.1_";
constexpr std::string_view kDatabaseSuffix = ".indexeddb.leveldb";
constexpr std::string_view kBlobSuffix = ".indexeddb.blob";

// Follows links, and answers false both for a missing path and for one whose status cannot be
// read. Where that difference matters, absent() is used instead.
bool can_stat(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

// A database folder of another origin. The time is that of the folder itself, not of the files in
// it, and the blob path is only derived from the name, so it may not exist.
struct Candidate {
  fs::path path;
  fs::file_time_type written;
  fs::path blob;
};

// Every entry the listing reports counts, also one whose information cannot be read. Nothing
// when the folder cannot be listed.
std::optional<size_t> count_entries(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  size_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++count;
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so this check
  // is what tells a broken listing from a complete one.
  if (ec) return std::nullopt;
  return count;
}

void carry_over_in(const fs::path& folder, const std::string& stem) {
  if (!can_stat(folder)) return;
  const fs::path target = folder / fmt::format("{}{}", stem, kDatabaseSuffix);
  const fs::path target_blob = folder / fmt::format("{}{}", stem, kBlobSuffix);

  if (can_stat(target)) {
    auto entries = count_entries(target);
    // A target with up to two entries is treated as holding no data and is copied into; with three
    // or more it is left alone.
    if (!entries || *entries >= 3) return;  // unreadable, or the origin already has data
  }

  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<Candidate> candidates;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = path_to_text(it->path().filename());
    if (!name.starts_with(kOriginPrefix) || !name.ends_with(kDatabaseSuffix) ||
        name.size() < kOriginPrefix.size() + kDatabaseSuffix.size() || name.starts_with(stem))
      continue;
    std::error_code time_ec;
    const auto written = it->last_write_time(time_ec);
    if (time_ec) continue;  // an entry that cannot be read is skipped
    const std::string middle = name.substr(
        kOriginPrefix.size(), name.size() - kOriginPrefix.size() - kDatabaseSuffix.size());
    candidates.push_back(
        {it->path(), written, folder / fmt::format("{}{}{}", kOriginPrefix, middle, kBlobSuffix)});
  }
  if (candidates.empty()) return;
  // Newest first; folders with equal times keep the order of the listing.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.written > b.written; });
  const Candidate& newest = candidates.front();
  (void)copy_folder_tree(newest.path, target);
  // The blob folder belongs to the same origin as the database just copied, and is skipped when
  // that origin has none.
  if (can_stat(newest.blob)) (void)copy_folder_tree(newest.blob, target_blob);
}

// WebKitGTK's layout.

constexpr std::string_view kTemporarySuffix = ".carry-over";

// Appends to the last path component, so the temporary is a sibling of its target and the later
// rename stays within one folder. The suffix also makes both name parsers refuse it, so a leftover
// is not taken for an origin: "43175.carry-over" is no port, and ".carry-over" is no known file
// part.
fs::path temporary_path(const fs::path& path) {
  fs::path temporary = path;
  temporary += kTemporarySuffix;
  return temporary;
}

void note_time(const fs::path& path, std::optional<fs::file_time_type>& newest) {
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (!ec && (!newest || written > *newest)) newest = written;
}

// The newest write time of a folder and of everything in it (what cannot be read is skipped).
std::optional<fs::file_time_type> newest_in_tree(const fs::path& folder) {
  // Writing into an existing file changes that file's time but not its folder's, so the whole tree
  // is looked at. A walk that breaks off still gives the newest time found so far.
  std::optional<fs::file_time_type> newest;
  note_time(folder, newest);
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    note_time(it->path(), newest);
  return newest;
}

// The names in a folder; nothing when it cannot be listed.
std::optional<std::vector<std::string>> folder_names(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    names.push_back(path_to_text(it->path().filename()));
  }
  if (ec) return std::nullopt;
  return names;
}

// Every 127.0.0.1 origin that has IndexedDB or local storage, with its newest write.
std::vector<webkit_storage::OriginSeen> webkit_origins(const fs::path& idb, const fs::path& local) {
  // The map sorts by port, so the order of first sight is kept apart: carry_over_source settles
  // equal times by it.
  std::vector<uint16_t> order;
  std::map<uint16_t, fs::file_time_type> newest;
  auto note = [&](uint16_t port, std::optional<fs::file_time_type> written) {
    // An origin with no readable time is left out, since it could not be compared with the others.
    // One seen in both storages keeps the later time: IndexedDB at 10:00 and a local storage file
    // at 10:05 give 10:05.
    if (!written) return;
    auto [it, added] = newest.try_emplace(port, *written);
    if (added)
      order.push_back(port);
    else
      it->second = std::max(it->second, *written);
  };
  for (const auto& name : folder_names(idb).value_or(std::vector<std::string>{}))
    if (auto port = webkit_storage::origin_folder_port(name))
      note(*port, newest_in_tree(idb / name));
  for (const auto& name : folder_names(local).value_or(std::vector<std::string>{}))
    if (auto file = webkit_storage::parse_localstorage_file_name(name)) {
      std::optional<fs::file_time_type> written;
      note_time(local / name, written);
      note(file->port, written);
    }
  std::vector<webkit_storage::OriginSeen> seen;
  for (uint16_t port : order) seen.push_back({port, newest[port]});
  return seen;
}

// Whether a path is known to be absent (not merely unreadable).
bool absent(const fs::path& path) {
  // Does not follow links, so a dangling link counts as present. A failed query gives the type
  // none rather than not_found, and so also counts as present, which makes the caller hold back.
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

void carry_over_indexeddb(const fs::path& idb, uint16_t from, uint16_t to) {
  const fs::path source = idb / webkit_storage::origin_folder_name(from);
  const fs::path target = idb / webkit_storage::origin_folder_name(to);
  std::error_code ec;
  // The chosen origin may have only local storage, in which case there is nothing to copy here.
  if (!fs::is_directory(source, ec)) return;
  if (!absent(target)) {
    auto names = folder_names(target);
    if (!names || !names->empty()) return;  // the origin has data, or cannot be read
  }
  const fs::path temporary = temporary_path(target);
  fs::remove_all(temporary, ec);  // what an interrupted earlier copy left
  // The tree is completed under the temporary name first, so a copy that fails halfway never
  // appears as the origin's folder.
  if (copy_folder_tree(source, temporary)) {
    // Windows renames no folder over another, not even over an empty one: an empty target goes
    // first (fs::remove takes a folder only when it is empty).
    fs::remove(target, ec);
    // If the target gained content after the check above, both the remove and this rename fail,
    // and the copy is discarded below.
    fs::rename(temporary, target, ec);
    if (!ec) return;
  }
  fs::remove_all(temporary, ec);
}

void carry_over_localstorage(const fs::path& local, uint16_t from, uint16_t to) {
  auto names = folder_names(local);
  if (!names) return;
  std::vector<std::string> parts;
  for (const auto& name : *names) {
    auto file = webkit_storage::parse_localstorage_file_name(name);
    if (!file) continue;
    // A single file of the target port is enough to stop, even a lone "-wal", and this happens
    // before anything is copied.
    if (file->port == to) return;  // the origin has local storage of its own
    if (file->port == from) parts.push_back(file->part);
  }
  // Parts found as "", "-shm", "-wal" become "-shm", "-wal", "", so the database file is renamed
  // last.
  std::stable_sort(parts.begin(), parts.end(), [](const std::string& a, const std::string& b) {
    return webkit_storage::localstorage_placing_order(a) <
           webkit_storage::localstorage_placing_order(b);
  });
  auto target_of = [&](const std::string& part) {
    return local / webkit_storage::localstorage_file_name({to, part});
  };
  std::error_code ec;
  bool whole = true;
  // Every part is copied before the first rename, so a failed copy leaves no file under a real
  // name.
  for (const auto& part : parts) {
    const fs::path source = local / webkit_storage::localstorage_file_name({from, part});
    if (!platform::copy_file(source, temporary_path(target_of(part)))) {
      whole = false;
      break;
    }
  }
  // Renames go on only while all has gone well. After a failure, the temporary of that part and
  // those of the parts after it are removed; removing one that was never made does no harm.
  for (const auto& part : parts) {
    if (whole) {
      fs::rename(temporary_path(target_of(part)), target_of(part), ec);
      whole = !ec;
    }
    if (!whole) fs::remove(temporary_path(target_of(part)), ec);
  }
}

}  // namespace

void carry_over_webkit_storage(const fs::path& data_dir, uint16_t port) {
  const fs::path idb = webkit_storage::indexeddb_folder(data_dir);
  const fs::path local = webkit_storage::localstorage_folder(data_dir);
  const auto seen = webkit_origins(idb, local);
  // The source is chosen once for both storages, so IndexedDB and local storage come from the same
  // origin and are not mixed from two.
  const auto source = webkit_storage::carry_over_source(seen, port);
  if (!source) return;
  carry_over_indexeddb(idb, *source, port);
  carry_over_localstorage(local, *source, port);
}

std::string origin_stem(uint16_t port) {
  return fmt::format("{}{}", kOriginPrefix, port);
}

std::vector<fs::path> indexeddb_folders(const fs::path& app_data_dir,
                                        const fs::path& web_view_data_dir) {
  const fs::path inside = fs::path("EBWebView") / "Default" / "IndexedDB";
  std::vector<fs::path> folders;
  // When both folders are the same, it is left out here and added once at the end.
  if (!web_view_data_dir.empty() && web_view_data_dir != app_data_dir)
    folders.push_back(web_view_data_dir / inside);
  if (app_data_dir.has_parent_path()) {
    const fs::path parent = app_data_dir.parent_path();
    folders.push_back(parent / "com.mervo.studio" / inside);
    folders.push_back(parent / "Mervo Studio" / inside);
  }
  folders.push_back(app_data_dir / inside);
  return folders;
}

void carry_over_browser_storage(const fs::path& app_data_dir, uint16_t port,
                                const fs::path& web_view_data_dir) {
  const std::string stem = origin_stem(port);
  for (const auto& folder : indexeddb_folders(app_data_dir, web_view_data_dir))
    carry_over_in(folder, stem);
  // WebKitGTK keeps its data folder where the app data folder is ($XDG_DATA_HOME joined with the
  // program name, which is the identifier).
  carry_over_webkit_storage(web_view_data_dir.empty() ? app_data_dir : web_view_data_dir, port);
}

Result<void> copy_folder_tree(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return std::unexpected(platform::os_error(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(platform::os_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(platform::os_error(ec));
    const fs::path target = destination / it->path().filename();
    std::error_code kind_ec;
    // The kind error is not checked: an entry whose kind cannot be read goes to copy_file, and
    // that result decides whether the copy stops.
    if (fs::is_directory(it->path(), kind_ec)) {
      if (auto copied = copy_folder_tree(it->path(), target); !copied) return copied;
    } else if (auto copied = platform::copy_file(it->path(), target); !copied) {
      return copied;
    }
  }
  if (ec) return std::unexpected(platform::os_error(ec));
  return {};
}

}  // namespace mervo
