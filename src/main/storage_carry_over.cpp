#include "main/storage_carry_over.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "main/error_text.h"
#include "platform/files.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOriginPrefix = "http_127.0.0.1_";
constexpr std::string_view kDatabaseSuffix = ".indexeddb.leveldb";
constexpr std::string_view kBlobSuffix = ".indexeddb.blob";

// A path whose status cannot be read counts as absent, so callers pass over it and no error is
// raised.
bool can_stat(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

// One database folder of another port, with the blob path derived from its name; that blob folder
// need not exist.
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
  // A failed increment turns the iterator into the end iterator, which ends the loop, so the error
  // has to be checked again here.
  if (ec) return std::nullopt;
  return count;
}

void carry_over_in(const fs::path& folder, const std::string& stem) {
  if (!can_stat(folder)) return;
  const fs::path target = folder / fmt::format("{}{}", stem, kDatabaseSuffix);
  const fs::path target_blob = folder / fmt::format("{}{}", stem, kBlobSuffix);

  if (can_stat(target)) {
    // A target with 0, 1 or 2 entries is still filled from another port; from 3 on it is left as
    // it is.
    auto entries = count_entries(target);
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
  // Newest first; folders with equal times stay in listing order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.written > b.written; });
  const Candidate& newest = candidates.front();
  (void)copy_folder_tree(newest.path, target);
  if (can_stat(newest.blob)) (void)copy_folder_tree(newest.blob, target_blob);
}

}  // namespace

std::string origin_stem(uint16_t port) {
  return fmt::format("{}{}", kOriginPrefix, port);
}

// Without a parent path the list holds just the folder inside app_data_dir itself.
std::vector<fs::path> indexeddb_folders(const fs::path& app_data_dir) {
  const fs::path inside = fs::path("EBWebView") / "Default" / "IndexedDB";
  std::vector<fs::path> folders;
  if (app_data_dir.has_parent_path()) {
    const fs::path parent = app_data_dir.parent_path();
    folders.push_back(parent / "com.mervo.studio" / inside);
    folders.push_back(parent / "Mervo Studio" / inside);
  }
  folders.push_back(app_data_dir / inside);
  return folders;
}

void carry_over_browser_storage(const fs::path& app_data_dir, uint16_t port) {
  const std::string stem = origin_stem(port);
  for (const auto& folder : indexeddb_folders(app_data_dir)) carry_over_in(folder, stem);
}

// Merges into a destination that may already exist and calls itself for subfolders. The first
// failure ends the copy, and what was copied up to then stays in place.
std::expected<void, std::string> copy_folder_tree(const fs::path& source,
                                                  const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return std::unexpected(system_error_text(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(system_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(system_error_text(ec));
    const fs::path target = destination / it->path().filename();
    std::error_code kind_ec;
    if (fs::is_directory(it->path(), kind_ec)) {
      if (auto copied = copy_folder_tree(it->path(), target); !copied) return copied;
    } else if (auto copied = platform::copy_file(it->path(), target); !copied) {
      return copied;
    }
  }
  if (ec) return std::unexpected(system_error_text(ec));
  return {};
}

}  // namespace mervo
