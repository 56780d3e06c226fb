/*
 * Carries out the file operations with direct system calls and reports failures as the system's
 * errors. Small owner objects close their descriptors when destroyed, and descriptors are opened
 * close-on-exec so that a program started meanwhile does not inherit them. Handles and unnamed
 * files share one positional write loop, which the atomic write also uses for its temporary file.
 * That atomic write depends on its order: write, flush, close, rename, then flush the folder.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <random>

#include "base/error.h"
#include "platform/files.h"
#include "platform/system_error.h"

namespace mervo::platform {
namespace {

// Call this straight after the failed call, before another one can overwrite errno.
Error errno_error() {
  return os_error(last_os_error_code());
}

FileIdentity identity_of(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.file = static_cast<uint64_t>(st.st_ino);
  id.links = static_cast<uint64_t>(st.st_nlink);
  id.size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  id.regular = S_ISREG(st.st_mode);
  return id;
}

class FdHandle final : public FileHandle {
 public:
  explicit FdHandle(int fd) : fd_(fd) {}
  ~FdHandle() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<std::shared_ptr<FileHandle>> duplicate() const override {
    // Duplicating a descriptor does not carry over its close-on-exec flag, so the flag is asked
    // for again.
    int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_error());
    return std::make_shared<FdHandle>(fd);
  }
  Result<void> write_all(std::span<const uint8_t> bytes) override {
    size_t done = 0;
    // One write may take only part of the bytes: if 4 of 10 are taken, the next call starts at
    // byte 4 with 6 left. An interrupted call is repeated from the same place, and an empty span
    // makes no call.
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_error());
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }
  Result<void> write_all_at(uint64_t position, std::span<const uint8_t> bytes) override;
  Result<void> sync() override {
    if (::fsync(fd_) != 0) return std::unexpected(errno_error());
    return {};
  }
  Result<FileIdentity> identity() const override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(errno_error());
    return identity_of(st);
  }
  intptr_t native() const override { return fd_; }

 private:
  int fd_;
};

// Owns a descriptor for the length of a scope, so that early error returns still close it.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Result<void> close() {
    int f = fd;
    // Forgotten before the close, even if that fails: Linux frees the number anyway, and a second
    // close from the destructor could hit a file that another thread has just opened.
    fd = -1;
    if (::close(f) != 0) return std::unexpected(errno_error());
    return {};
  }
};

Result<void> write_fd_at(int fd, uint64_t position, std::span<const uint8_t> b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::pwrite(fd, b.data() + done, b.size() - done, static_cast<off_t>(position + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error());
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// The size is subtracted from the limit because adding it to the position could wrap around and
// pass the check. With a 64-bit off_t and 10 bytes, the last position accepted is 2^63 - 11.
Result<void> FdHandle::write_all_at(uint64_t position, std::span<const uint8_t> bytes) {
  // Beyond what an offset of the system can hold: the system's own "too large" error.
  if (position > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - bytes.size())
    return std::unexpected(os_error(std::errc::file_too_large));
  return write_fd_at(fd_, position, bytes);
}

// An O_TMPFILE file: it has an inode on the folder's file system but no name until linked.
class TmpFile final : public UnnamedFile {
 public:
  explicit TmpFile(int fd) : fd_(fd) {}
  ~TmpFile() override { ::close(fd_); }

  Result<void> write_all_at(uint64_t position, std::span<const uint8_t> bytes) override {
    if (position > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - bytes.size())
      return std::unexpected(os_error(std::errc::file_too_large));
    return write_fd_at(fd_, position, bytes);
  }
  Result<size_t> read_at(uint64_t position, std::span<uint8_t> into) override {
    size_t done = 0;
    while (done < into.size()) {
      ssize_t n =
          ::pread(fd_, into.data() + done, into.size() - done, static_cast<off_t>(position + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_error());
      }
      // Zero means the end of the file, so the count returned may be smaller than the buffer, or 0
      // when starting at or past the end.
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }
  Result<uint64_t> size() const override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(errno_error());
    return static_cast<uint64_t>(st.st_size);
  }
  Result<void> sync() override {
    if (::fsync(fd_) != 0) return std::unexpected(errno_error());
    return {};
  }
  Result<void> publish(const std::filesystem::path& path) override {
    if (named_) return std::unexpected(os_error(std::errc::invalid_argument));
    // Through /proc any process may link its own O_TMPFILE file; AT_EMPTY_PATH, the way without
    // /proc, needs a capability that a user's process does not have.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    // The /proc entry is a symbolic link, and AT_SYMLINK_FOLLOW makes linkat name the open file
    // behind it instead of the link itself. Unlike rename, linkat does not replace an existing
    // name.
    int linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
    // ENOENT can also mean that the target's folder is missing, so the other way is tried only
    // when /proc/self/fd cannot be reached.
    if (linked != 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
      linked = ::linkat(fd_, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH);
    if (linked != 0) return std::unexpected(errno_error());
    // Set only on success, so after a failure the caller can publish again under another name.
    named_ = true;
    return {};
  }

 private:
  int fd_;
  bool named_ = false;
};

}  // namespace

Result<std::unique_ptr<UnnamedFile>> create_unnamed_file(const std::filesystem::path& folder) {
  // O_EXCL is left out because with O_TMPFILE it would forbid linking the file later. O_RDWR is
  // needed since read_at reads back what was written.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno_error());
  return std::make_unique<TmpFile>(fd);
}

Result<std::shared_ptr<FileHandle>> open_file(const std::filesystem::path& path, OpenMode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::truncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case OpenMode::append:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      break;
    case OpenMode::create_new:
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
    case OpenMode::write_existing:
      flags |= O_WRONLY;
      break;
  }
  // The mode matters only when the file is created, and the umask then reduces it; an existing
  // file keeps its permissions.
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return std::unexpected(errno_error());
  return std::make_shared<FdHandle>(fd);
}

Result<FileIdentity> path_identity(const std::filesystem::path& path) {
  struct stat st {};
  // With lstat a symbolic link describes itself, so its identity is the link's own and `regular`
  // is false.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno_error());
  return identity_of(st);
}

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno_error());
  return {};
}

Result<void> write_file_atomically(const std::filesystem::path& path,
                                   std::span<const uint8_t> bytes, FileAccess access) {
  const mode_t mode = access == FileAccess::owner_only ? 0600 : 0666;
  // Keeps names apart between threads of this process, as the process id does between processes.
  // The random part helps against files left by an earlier process with the same id.
  static std::atomic<uint64_t> counter{0};
  const auto folder = path.parent_path();
  std::random_device rd;
  std::filesystem::path temp;
  // At most 64 bytes of the name (cut before a UTF-8 sequence), so that the temporary name fits
  // wherever the file's own name fits.
  std::string base = path.filename().string();
  // If a two-byte character occupies bytes 63 and 64, byte 64 is a continuation byte, so the cut
  // moves back to 63 and the whole character is dropped.
  if (base.size() > 64) {
    size_t cut = 64;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
  }
  Fd fd;
  for (int attempt = 0; attempt < 16 && fd.fd < 0; ++attempt) {
    temp = folder /
           ("." + base + "." + std::to_string(::getpid()) + "-" +
            std::to_string(counter.fetch_add(1)) + "-" + std::to_string(rd() & 0xFFFF) + ".tmp");
    // O_EXCL makes an existing name fail with EEXIST instead of opening that file; only this error
    // leads to another attempt with a new name. The mode is given at creation, so owner_only holds
    // before any byte is written.
    fd.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd.fd < 0 && errno != EEXIST) return std::unexpected(errno_error());
  }
  if (fd.fd < 0) return std::unexpected(errno_error());
  // Removes the temporary file on failure. The error is passed in already built, so unlink cannot
  // change which one is reported.
  auto fail = [&](Error e) -> Result<void> {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto r = write_fd_at(fd.fd, 0, bytes); !r) return fail(r.error());
  // Flushed before the rename; otherwise a crash could leave the final name pointing to a file
  // whose content never reached the disk.
  if (::fsync(fd.fd) != 0) return fail(errno_error());
  // Closed explicitly because close can still report a write error, and the old file has not been
  // replaced yet.
  if (auto r = fd.close(); !r) return fail(r.error());
  if (auto replaced = replace_file(temp, path); !replaced) return fail(replaced.error());
  // Make the rename itself durable.
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new content is already in place here, so failing to open or flush the folder does not fail
  // the write.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<void> sync_file(const std::filesystem::path& path) {
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return std::unexpected(errno_error());
  // A read-only descriptor is enough: fsync flushes the file's pending data, whichever descriptor
  // wrote it.
  if (::fsync(fd.fd) != 0) return std::unexpected(errno_error());
  return fd.close();
}

// The source is opened first, so a missing or unreadable one fails before the target is created or
// emptied.
Result<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(errno_error());
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (out.fd < 0) return std::unexpected(errno_error());
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error());
    }
    if (n == 0) break;
    size_t done = 0;
    // The whole chunk must be written before the next read overwrites the buffer.
    while (done < static_cast<size_t>(n)) {
      ssize_t w = ::write(out.fd, buffer.data() + done, static_cast<size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_error());
      }
      done += static_cast<size_t>(w);
    }
  }
  // Returns the result of close so that an error reported only at that point still reaches the
  // caller.
  return out.close();
}

}  // namespace mervo::platform
