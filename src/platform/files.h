// File operations that need the operating system beyond std::filesystem: shared open handles,
// durable writes, copies.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace mervo::platform {

// Which file an open handle is (the device and the file's number on it: the same pair is the
// same file, under any name), how many names it has, and its size.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t file = 0;
  uint64_t links = 0;
  uint64_t size = 0;
  bool regular = false;  // a regular file (not a folder, device, pipe, ...)
  bool same_file(const FileIdentity& other) const {
    return device == other.device && file == other.file;
  }
};

// An open file of the operating system (a descriptor / HANDLE).
class FileHandle {
 public:
  virtual ~FileHandle() = default;
  // A second handle to the same open file: both share one file position.
  virtual Result<std::shared_ptr<FileHandle>> duplicate() const = 0;
  virtual Result<void> write_all(std::span<const uint8_t> bytes) = 0;
  // Writes every byte at byte offset `position` (the file grows as needed; a gap reads as zeros);
  // the handle's own file position does not move.
  virtual Result<void> write_all_at(uint64_t position, std::span<const uint8_t> bytes) = 0;
  virtual Result<void> sync() = 0;
  virtual Result<FileIdentity> identity() const = 0;
  virtual intptr_t native() const = 0;
};

enum class OpenMode {
  truncate,        // write, create when missing, empty when present
  append,          // append, create when missing
  create_new,      // write, fail when it exists
  write_existing,  // write without truncating, fail when missing
};

// The identity of what is at `path`, without following a link at its last part (a link is then
// not a regular file).
Result<FileIdentity> path_identity(const std::filesystem::path& path);

Result<std::shared_ptr<FileHandle>> open_file(const std::filesystem::path& path, OpenMode mode);

// Renames `from` to `to` (on the same volume), replacing what `to` names. Windows: a program
// that holds `to` open for a moment (an antivirus scanner, an indexer, a backup tool) makes the
// system refuse the rename with a sharing, lock or access-denied error; such a rename is tried
// again after short pauses, about 2 s in all, before it fails with the system's error.
Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Who may open a file the shell writes.
enum class FileAccess {
  usual,       // as the system gives new files (Linux: 0666 less the umask; Windows: inherited)
  owner_only,  // the user alone, from the moment the file exists. Linux: mode 0600; Windows: a
               // protected DACL (nothing inherited) that grants the process token's user alone
};

// Writes `bytes` to `path` so that, whatever fails on the way (a full disk, a crash), the file
// holds either its old content or the new content, whole: a temporary file in the same folder
// (its name starts with "." and ends with ".tmp"), created with `access`, flushed to disk, then
// renamed over `path` (replace_file).
Result<void> write_file_atomically(const std::filesystem::path& path,
                                   std::span<const uint8_t> bytes,
                                   FileAccess access = FileAccess::usual);

// A new file in a folder that has no name there yet: its bytes go to that folder's disk as they
// are written, but nobody sees the file until `publish` names it. Dropped unnamed (the object
// destroyed, the process ended or killed), the file is gone and so is its space. Linux: an
// O_TMPFILE file, linked under its name; Windows: a hidden file marked to be deleted when its
// handle closes, renamed and unmarked. One thread at a time.
class UnnamedFile {
 public:
  virtual ~UnnamedFile() = default;
  // Writes every byte at byte offset `position` (the file grows as needed; a gap reads as zeros).
  virtual Result<void> write_all_at(uint64_t position, std::span<const uint8_t> bytes) = 0;
  // Reads up to into.size() bytes at `position`: fewer only at the end of the file.
  virtual Result<size_t> read_at(uint64_t position, std::span<uint8_t> into) = 0;
  virtual Result<uint64_t> size() const = 0;
  virtual Result<void> sync() = 0;
  // Names the file `path` (in the folder it was created in, or on the same volume) when nothing
  // is there: otherwise it fails with the system's error (file exists) and stays unnamed. Once
  // named, the file stays when the object goes; it cannot be named twice.
  virtual Result<void> publish(const std::filesystem::path& path) = 0;
};

// An unnamed file on the volume of `folder`. Fails with the system's error where the folder's
// file system has no such files.
Result<std::unique_ptr<UnnamedFile>> create_unnamed_file(const std::filesystem::path& folder);

// Flushes a file's data to the storage device.
Result<void> sync_file(const std::filesystem::path& path);

// Copies a regular file's bytes to `to`, replacing it when present.
Result<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace mervo::platform
