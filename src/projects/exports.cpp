#include "projects/exports.h"
#include "base/error.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "base/paths.h"
#include "bridge/path_argument.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/system_error.h"
#include "projects/project_store.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;

// How often a free name is looked for again when another program takes it first.
constexpr int kCreateAttempts = 16;

std::string quoted(std::string_view text) {
  return detail::dump_json(nlohmann::ordered_json(std::string(text)));
}

// Anything at the path counts, a link to nowhere too. A path whose information cannot be read
// counts as free: creating the file there reports the real error.
bool is_taken(const fs::path& path) {
  std::error_code ec;
  const auto type = fs::symlink_status(path, ec).type();
  return type != fs::file_type::not_found && type != fs::file_type::none;
}

// Whether Windows keeps a plain name (no separators, not "." or "..") as written (see
// check_export_file_name). The empty name stands for "export (1)", which it keeps.
bool kept_by_windows(std::string_view name) {
  for (const char c : name)
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
      return false;
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) return false;
  // The device names count with any extension and with spaces before it ("nul .txt").
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper(stem);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const auto device : kDevices)
    if (upper == device) return false;
  if (upper.size() >= 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    const std::string_view number = std::string_view(upper).substr(3);
    // A digit, or the superscript one, two or three (U+00B9, U+00B2, U+00B3 in UTF-8).
    if ((number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
        number == "\xC2\xB2" || number == "\xC2\xB3")
      return false;
  }
  return true;
}

Result<fs::path> prepare_downloads_dir(const platform::App& app) {
  auto folder = resolve_downloads_dir(app);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return std::unexpected(platform::os_error(ec));
  return folder;
}

struct CreatedExport {
  fs::path path;
  std::shared_ptr<platform::FileHandle> file;
};

// Creates a new, empty file at the free export path. The file is created only if nothing is
// there, so nothing that appeared meanwhile is ever replaced.
Result<CreatedExport> create_export_file(const fs::path& folder, std::string_view filename) {
  for (int attempt = 1;; ++attempt) {
    auto path = free_export_path(folder, filename);
    if (!path) return std::unexpected(path.error());
    auto file = platform::open_file(*path, platform::OpenMode::create_new);
    if (file) return CreatedExport{std::move(*path), std::move(*file)};
    if (attempt >= kCreateAttempts || !is_taken(*path)) return std::unexpected(file.error());
  }
}

// An export's bytes held in memory until it is named, where the Downloads folder's file system
// has no unnamed files: named, it is created only if nothing is there, written and flushed, and
// removed again when that fails.
class HeldExport final : public platform::UnnamedFile {
 public:
  Result<void> write_all_at(uint64_t position, std::span<const uint8_t> bytes) override {
    if (position + bytes.size() > bytes_.size()) bytes_.resize(position + bytes.size());
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(position));
    return {};
  }
  Result<size_t> read_at(uint64_t position, std::span<uint8_t> into) override {
    if (position >= bytes_.size()) return 0;
    const size_t n = std::min<size_t>(into.size(), bytes_.size() - position);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position), n, into.begin());
    return n;
  }
  Result<uint64_t> size() const override { return bytes_.size(); }
  Result<void> sync() override { return {}; }
  Result<void> publish(const fs::path& path) override {
    auto file = platform::open_file(path, platform::OpenMode::create_new);
    if (!file) return std::unexpected(file.error());
    Result<void> written = (*file)->write_all(bytes_);
    if (written) written = (*file)->sync();
    file->reset();
    if (!written) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
    return written;
  }

 private:
  std::vector<uint8_t> bytes_;
};

std::unique_ptr<platform::UnnamedFile> new_export_file(const fs::path& folder) {
  auto file = platform::create_unnamed_file(folder);
  if (file) return std::move(*file);
  return std::make_unique<HeldExport>();
}

// Names a finished export at the free export path. Nothing that appeared meanwhile is replaced:
// a name taken first by another program makes it look again.
Result<fs::path> publish_export(platform::UnnamedFile& file, const fs::path& folder,
                                std::string_view filename) {
  for (int attempt = 1;; ++attempt) {
    auto path = free_export_path(folder, filename);
    if (!path) return std::unexpected(path.error());
    auto named = file.publish(*path);
    if (named) return path;
    if (attempt >= kCreateAttempts || !is_taken(*path)) return std::unexpected(named.error());
  }
}

// The Downloads folder with every link resolved, as the files in it resolve.
Result<fs::path> resolved_downloads_dir(const platform::App& app) {
  auto folder = resolve_downloads_dir(app);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  fs::path resolved = fs::canonical(*folder, ec);
  if (ec) return std::unexpected(platform::os_error(ec));
  return resolved;
}

void sync_folder_best_effort(const fs::path& folder) {
  // Makes the new file's name durable; the file's own bytes are already on the disk.
  (void)platform::sync_file(folder);
}

// The streams of this run that are open: the file that start_export_stream created, held open
// under its resolved path. While it is held, its file number cannot go to another file, so
// comparing it with what the path leads to is exact.
class OpenExportStreams {
 public:
  void open(const fs::path& file, std::shared_ptr<platform::FileHandle> handle) {
    std::lock_guard lock(mutex_);
    if (streams_.size() >= kMaxOpenExportStreams && !streams_.contains(file)) {
      // The stream used least recently goes (a page that started streams and never finished
      // them must not use up the shell's open files).
      auto oldest = streams_.begin();
      for (auto it = streams_.begin(); it != streams_.end(); ++it)
        if (it->second.last_use < oldest->second.last_use) oldest = it;
      streams_.erase(oldest);
    }
    streams_[file] = {std::move(handle), ++uses_};
  }
  std::shared_ptr<platform::FileHandle> find(const fs::path& file) {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(file);
    if (it == streams_.end()) return nullptr;
    it->second.last_use = ++uses_;
    return it->second.handle;
  }
  void close(const fs::path& file) {
    std::lock_guard lock(mutex_);
    streams_.erase(file);
  }

 private:
  struct Stream {
    std::shared_ptr<platform::FileHandle> handle;
    uint64_t last_use = 0;
  };
  std::mutex mutex_;
  std::map<fs::path, Stream> streams_;
  uint64_t uses_ = 0;
};

OpenExportStreams& open_export_streams() {
  static OpenExportStreams streams;
  return streams;
}

// The held file of a stream that start_export_stream handed out, once `path_text` still leads
// to it (a chunk of `size` bytes for `position` is checked too).
Result<std::shared_ptr<platform::FileHandle>> stream_file(const platform::App& app,
                                                          std::string_view path_text,
                                                          uint64_t position, size_t size,
                                                          fs::path& resolved) {
  auto file = resolve_export_file(app, path_text);
  if (!file) return std::unexpected(file.error());
  auto handle = open_export_streams().find(*file);
  if (!handle)
    return std::unexpected(
        fmt::format("Export path {} is not an open export stream", quoted(path_text)));
  auto held = handle->identity();
  if (!held) return std::unexpected(held.error());
  auto at_path = platform::path_identity(*file);
  if (!at_path) return std::unexpected(at_path.error());
  if (auto allowed = check_export_chunk(*held, *at_path, position, size, path_text); !allowed)
    return std::unexpected(allowed.error());
  resolved = std::move(*file);
  return handle;
}

}  // namespace

Result<fs::path> resolve_downloads_dir(const platform::App& app) {
  if (auto profile = platform::environment_path(platform::kUserProfileVariable);
      profile && profile->is_absolute()) {
    fs::path candidate = *profile / "Downloads";
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return app.known_downloads_dir();
}

Result<void> check_export_file_name(std::string_view filename, platform::FileNameRules rules) {
  // Without a separator no path has a root or a folder on either system; a drive ("C:x") has a
  // ':', which only Windows rules refuse, as only Windows reads it so.
  const bool plain = filename != "." && filename != ".." &&
                     filename.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  if (!plain)
    return std::unexpected(fmt::format(
        "Export file name {} must be a plain file name without folders", quoted(filename)));
  if (rules == platform::FileNameRules::windows && !kept_by_windows(filename))
    return std::unexpected(
        fmt::format("Export file name {} is not a file name Windows keeps", quoted(filename)));
  return {};
}

Result<void> check_export_file_name(std::string_view filename) {
  return check_export_file_name(filename, platform::kFileNameRules);
}

std::string numbered_export_name(std::string_view filename, uint32_t n) {
  // Split at the last dot; a name that starts with its only dot is all stem (".env").
  const size_t dot = filename.rfind('.');
  std::string_view stem = filename, extension;
  if (dot != std::string_view::npos && dot != 0) {
    stem = filename.substr(0, dot);
    extension = filename.substr(dot + 1);
  }
  if (stem.empty()) stem = "export";
  if (extension.empty()) return fmt::format("{} ({})", stem, n);
  return fmt::format("{} ({}).{}", stem, n, extension);
}

Result<fs::path> free_export_path(const fs::path& folder, std::string_view filename) {
  if (!filename.empty()) {
    fs::path candidate = folder / path_from_text(filename);
    if (!is_taken(candidate)) return candidate;
  }
  for (uint32_t n = 1; n != 0; ++n) {
    fs::path candidate = folder / path_from_text(numbered_export_name(filename, n));
    if (!is_taken(candidate)) return candidate;
  }
  return std::unexpected(platform::os_error(std::errc::file_exists));
}

Result<fs::path> resolve_export_file(const platform::App& app, std::string_view path_text) {
  auto refuse = [&] {
    return std::unexpected(
        fmt::format("Export path {} is not a file in the Downloads folder", quoted(path_text)));
  };
  const auto argument = file_path_argument(path_text);
  if (!argument || !argument->is_absolute() || !argument->has_filename()) return refuse();
  const fs::path& path = *argument;
  auto downloads = resolved_downloads_dir(app);
  if (!downloads) return std::unexpected(downloads.error());
  auto in_downloads = [&](const fs::path& folder) { return folder == *downloads; };
  std::error_code ec;
  // The folder first, so that nothing outside the Downloads folder is even looked at.
  if (fs::path parent = fs::weakly_canonical(path.parent_path(), ec); ec || !in_downloads(parent))
    return refuse();
  const fs::path file = fs::canonical(path, ec);
  if (ec) return std::unexpected(platform::os_error(ec));
  if (!in_downloads(file.parent_path()) || !fs::is_regular_file(file, ec)) return refuse();
  return file;
}

Result<void> check_export_chunk(const platform::FileIdentity& stream_file,
                                const platform::FileIdentity& at_path, uint64_t position,
                                size_t size, std::string_view path) {
  if (!at_path.same_file(stream_file) || !at_path.regular || stream_file.links != 1)
    return std::unexpected(fmt::format(
        "Export path {} is no longer the file that its export stream created", quoted(path)));
  if (size > 0 && position > stream_file.size && position - stream_file.size > kMaxExportChunkGap)
    return std::unexpected(fmt::format(
        "Export chunk position {} is more than 1 GiB past the end of the file ({} bytes)", position,
        stream_file.size));
  return {};
}

Result<std::unique_ptr<platform::UnnamedFile>> unnamed_export_file(platform::App& app) {
  auto folder = prepare_downloads_dir(app);
  if (!folder) return std::unexpected(folder.error());
  return new_export_file(*folder);
}

Result<std::string> save_export_to_downloads(platform::App& app, std::string filename, Bytes data) {
  if (auto r = check_export_file_name(filename); !r) return std::unexpected(r.error());
  auto folder = prepare_downloads_dir(app);
  if (!folder) return std::unexpected(folder.error());
  std::unique_ptr<platform::UnnamedFile> file;
  if (data.staged_whole) {
    // Already on the disk, part by part, as it arrived (or the first failure on the way).
    auto staged = data.staged->take_file();
    if (!staged) return std::unexpected(staged.error());
    file = std::move(*staged);
  } else {
    file = new_export_file(*folder);
    uint64_t at = 0;
    auto written = data.each_piece([&](std::span<const uint8_t> piece) {
      auto r = file->write_all_at(at, piece);
      at += piece.size();
      return r;
    });
    if (!written) return std::unexpected(written.error());
  }
  // Every byte on the disk before the file has a name.
  if (auto synced = file->sync(); !synced) return std::unexpected(synced.error());
  auto path = publish_export(*file, *folder, filename);
  if (!path) return std::unexpected(path.error());
  sync_folder_best_effort(*folder);
  return path_to_text(*path);
}

Result<std::string> start_export_stream(platform::App& app, std::string filename) {
  if (auto r = check_export_file_name(filename); !r) return std::unexpected(r.error());
  auto folder = prepare_downloads_dir(app);
  if (!folder) return std::unexpected(folder.error());
  auto created = create_export_file(*folder, filename);
  if (!created) return std::unexpected(created.error());
  std::error_code ec;
  fs::path resolved = fs::canonical(created->path, ec);
  if (ec) {
    created->file.reset();
    std::error_code ignored;
    fs::remove(created->path, ignored);
    return std::unexpected(platform::os_error(ec));
  }
  open_export_streams().open(resolved, std::move(created->file));
  return path_to_text(created->path);
}

Result<Null> write_export_stream_chunk(platform::App& app, std::string path, uint64_t position,
                                       Bytes data) {
  fs::path file;
  auto handle = stream_file(app, path, position, data.size(), file);
  if (!handle) return std::unexpected(handle.error());
  auto written = data.each_piece([&](std::span<const uint8_t> piece) {
    auto r = (*handle)->write_all_at(position, piece);
    position += piece.size();
    return r;
  });
  if (!written) return std::unexpected(written.error());
  return Null{};
}

Result<std::string> finish_export_stream(platform::App& app, std::string path) {
  fs::path file;
  auto handle = stream_file(app, path, 0, 0, file);
  if (!handle) return std::unexpected(handle.error());
  if (auto r = (*handle)->sync(); !r) return std::unexpected(r.error());
  open_export_streams().close(file);
  sync_folder_best_effort(file.parent_path());
  return path;
}

}  // namespace mervo
