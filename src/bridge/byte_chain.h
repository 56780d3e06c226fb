// The raw bytes sent beside a call's JSON, held in the pieces they arrived in. A large byte array
// comes from the page in parts; it reaches its command as views of those parts, with no copy
// that joins them (joining 64 MiB means first touching 64 MiB of fresh memory, which costs as much
// as a good part of the whole transfer). Immutable once made; share it through a shared_ptr.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace mervo::bridge {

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
  // Every byte in one buffer: a copy, for small data and tests.
  std::vector<uint8_t> joined() const;

 private:
  std::vector<std::vector<uint8_t>> pieces_;
  std::vector<uint64_t> starts_;  // where each piece begins
  uint64_t size_ = 0;
};

using Blob = std::shared_ptr<const ByteChain>;

inline Blob make_blob(std::vector<uint8_t> bytes = {}) {
  return std::make_shared<const ByteChain>(std::move(bytes));
}

}  // namespace mervo::bridge
