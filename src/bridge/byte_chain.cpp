#include "bridge/byte_chain.h"

#include <algorithm>

namespace mervo::bridge {

ByteChain::ByteChain(std::vector<uint8_t> bytes) {
  if (bytes.empty()) return;
  size_ = bytes.size();
  starts_.push_back(0);
  pieces_.push_back(std::move(bytes));
}

ByteChain::ByteChain(std::vector<std::vector<uint8_t>> pieces) {
  pieces_.reserve(pieces.size());
  for (auto& piece : pieces) {
    if (piece.empty()) continue;
    starts_.push_back(size_);
    size_ += piece.size();
    pieces_.push_back(std::move(piece));
  }
}

std::vector<std::span<const uint8_t>> ByteChain::views(uint64_t offset, uint64_t length) const {
  std::vector<std::span<const uint8_t>> out;
  if (length == 0) return out;
  // The last piece that begins at or before `offset`.
  auto first = std::upper_bound(starts_.begin(), starts_.end(), offset) - 1;
  for (size_t i = static_cast<size_t>(first - starts_.begin()); length > 0; ++i) {
    const uint64_t skip = offset - starts_[i];
    const uint64_t take = std::min<uint64_t>(length, pieces_[i].size() - skip);
    out.emplace_back(pieces_[i].data() + skip, static_cast<size_t>(take));
    offset += take;
    length -= take;
  }
  return out;
}

std::vector<uint8_t> ByteChain::joined() const {
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(size_));
  for (const auto& piece : pieces_) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

}  // namespace mervo::bridge
