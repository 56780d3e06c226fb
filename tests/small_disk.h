// Linux tests on a disk of their own: a small tmpfs mounted in a mount namespace that only this
// test process (and the processes it starts) sees, so that it goes when the process ends and
// nothing outside ever sees it; the room in use on it; and the unnamed files (O_TMPFILE) a
// process holds open in a folder.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mervo::testing {

// Moves this process into a mount namespace of its own, where mounts stay private: done once,
// at start-up while the process has one thread (a thread that unshares later moves alone, and
// the threads it works with would not see its mounts). Gives the system's text when refused.
inline const std::optional<std::string>& private_mounts() {
  static const std::optional<std::string> refused = []() -> std::optional<std::string> {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("mount --make-rprivate /: ") + std::strerror(errno);
    return std::nullopt;
  }();
  return refused;
}
// A test file that mounts disks enters its namespace before main (one thread then).
inline const bool kPrivateMountsEntered = (private_mounts(), true);

// Mounts a tmpfs of `bytes` at `folder` (made when missing). Gives the system's text when this
// process may not mount (no root or CAP_SYS_ADMIN), for the test to skip with.
inline std::optional<std::string> mount_small_disk(const std::filesystem::path& folder,
                                                   uint64_t bytes) {
  std::filesystem::create_directories(folder);
  if (const auto& refused = private_mounts()) return refused;
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
    return std::string("mount tmpfs: ") + std::strerror(errno);
  return std::nullopt;
}

// Bytes in use on the file system of `folder`.
inline uint64_t used_bytes(const std::filesystem::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return 0;
  return (uint64_t{st.f_blocks} - st.f_bfree) * st.f_frsize;
}

struct UnnamedOpenFile {
  std::string target;  // as /proc shows it: "<folder>/#<inode> (deleted)"
  uint64_t size = 0;
};

// The files without a name in `folder` that process `pid` holds open.
inline std::vector<UnnamedOpenFile> unnamed_files_in(const std::filesystem::path& folder,
                                                     pid_t pid = ::getpid()) {
  std::vector<UnnamedOpenFile> out;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  const std::string prefix = folder.string() + "/#";
  const std::string suffix = " (deleted)";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string link = fds + "/" + entry->d_name;
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    const std::string text(target, static_cast<size_t>(n));
    if (!text.starts_with(prefix) || !text.ends_with(suffix)) continue;
    struct stat st {};
    if (::stat(link.c_str(), &st) != 0) continue;
    out.push_back({text, static_cast<uint64_t>(st.st_size)});
  }
  ::closedir(dir);
  return out;
}

}  // namespace mervo::testing
