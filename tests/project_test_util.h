// Helpers for the project, export and file-manager tests: environment variables set for one
// test, a file size limit that makes writes fail half-way, byte arguments, folder listings.
#pragma once

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "bridge/command_table.h"
#include "platform/environment.h"

namespace mervo::testing {

// Sets (or unsets) an environment variable and puts the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), old_(platform::environment_value(name_)) {
    platform::set_environment(name_, value);
  }
  ~ScopedEnv() { platform::set_environment(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// While it lives, no file of this process may grow past `bytes`: a longer write stops there
// and fails with "File too large", like a disk that fills up half-way through. Windows has no
// such limit of a process (FileSizeLimit::available() is false there, and it limits nothing).
class FileSizeLimit {
 public:
#ifdef _WIN32
  static constexpr bool available() {
    return false;
  }
  explicit FileSizeLimit(uint64_t) {}
#else
  static constexpr bool available() {
    return true;
  }
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
  }
#endif
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
#ifndef _WIN32
  rlimit old_{};
#endif
};

// Whether a folder without write permission refuses new files here (not for the superuser on
// Linux, and never on Windows, where the read-only attribute of a folder guards nothing). Tried
// once in `scratch`, an existing folder of the test's own.
inline bool read_only_folders_refuse_writes(const std::filesystem::path& scratch) {
  namespace fs = std::filesystem;
  const fs::path folder = scratch / "read-only-probe";
  std::error_code ec;
  fs::create_directory(folder, ec);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec, ec);
  const bool refused = !fs::create_directory(folder / "new", ec) && ec;
  fs::permissions(folder, fs::perms::owner_all, ec);
  fs::remove_all(folder, ec);
  return refused;
}

inline Bytes bytes_of(std::string_view text) {
  auto owner = std::make_shared<std::vector<uint8_t>>(text.begin(), text.end());
  std::vector<std::span<const uint8_t>> pieces;
  if (!owner->empty()) pieces.emplace_back(owner->data(), owner->size());
  return Bytes{std::move(owner), std::move(pieces)};
}

// The names in a folder, sorted.
inline std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace mervo::testing
