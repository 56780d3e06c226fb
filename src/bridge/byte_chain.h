// The raw bytes sent beside a call's JSON, held in the pieces they arrived in. A large byte array
// comes from the page in parts; it reaches its command as views of those parts, with no copy
// that joins them (joining 64 MiB means first touching 64 MiB of fresh memory, which costs as much
// as a good part of the whole transfer). Immutable once made; share it through a shared_ptr.
//
// A chain may instead hold bytes that went to disk as they arrived (StagedBytes): a whole export
// sent in parts is written into a file that has no name yet while the rest is on its way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "platform/files.h"

namespace mervo::bridge {

// Bytes written into an unnamed file (platform::UnnamedFile) as they arrive. The file is made at
// the first write; the first failure (a full disk) stays, and every later write and file() give
// it. Safe to use from any thread.
class StagedBytes {
 public:
  using Create = std::function<Result<std::unique_ptr<platform::UnnamedFile>>()>;
  explicit StagedBytes(Create create) : create_(std::move(create)) {}

  Result<void> write(uint64_t at, std::span<const uint8_t> bytes);
  // Reads `length` bytes at `offset` and hands them on in pieces of at most 1 MiB.
  Result<void> read(uint64_t offset, uint64_t length,
                    const std::function<Result<void>(std::span<const uint8_t>)>& piece);
  // The file, once every write so far went well (made now when nothing was written), for a
  // command that takes it over: it is then the caller's alone.
  Result<std::unique_ptr<platform::UnnamedFile>> take_file();

 private:
  Result<platform::UnnamedFile*> file_locked();
  std::mutex mutex_;
  Create create_;
  std::unique_ptr<platform::UnnamedFile> file_;
  std::optional<Error> failed_;
};

class ByteChain {
 public:
  ByteChain() = default;
  // A chain of one piece (or none, when `bytes` is empty).
  ByteChain(std::vector<uint8_t> bytes);  // NOLINT: a plain buffer is a chain of one piece
  // Pieces in order; empty ones are dropped.
  explicit ByteChain(std::vector<std::vector<uint8_t>> pieces);

  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t piece_count() const { return pieces_.size(); }

  // The bytes in [offset, offset + length), as views of the pieces they lie in, in order, none
  // empty. Requires offset + length <= size().
  std::vector<std::span<const uint8_t>> views(uint64_t offset, uint64_t length) const;
  // Every byte in one buffer: a copy, for small data and tests (empty for staged bytes that can
  // no longer be read).
  std::vector<uint8_t> joined() const;

  // A chain of `size` bytes that went to disk: the first `size` bytes of `staged`'s file. Its
  // views() are empty; its bytes are read through staged().
  ByteChain(std::shared_ptr<StagedBytes> staged, uint64_t size)
      : size_(size), staged_(std::move(staged)) {}
  const std::shared_ptr<StagedBytes>& staged() const { return staged_; }

 private:
  std::vector<std::vector<uint8_t>> pieces_;
  std::vector<uint64_t> starts_;  // where each piece begins
  uint64_t size_ = 0;
  std::shared_ptr<StagedBytes> staged_;
};

using Blob = std::shared_ptr<const ByteChain>;

inline Blob make_blob(std::vector<uint8_t> bytes = {}) {
  return std::make_shared<const ByteChain>(std::move(bytes));
}

}  // namespace mervo::bridge
