/*
 * Keeps a call's bytes either as the pieces they arrived in or in an unnamed file on disk. In
 * memory, starts_ runs beside pieces_ and lets views find a range without copying. StagedBytes
 * does its file work under one mutex and goes through file_locked, which makes the file on first
 * need and repeats the first recorded failure from then on.
 */
#include "bridge/byte_chain.h"

#include <algorithm>
#include <system_error>

#include "platform/system_error.h"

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
    // Dropping empty pieces keeps the starts strictly increasing and keeps views from returning an
    // empty span.
    if (piece.empty()) continue;
    starts_.push_back(size_);
    size_ += piece.size();
    pieces_.push_back(std::move(piece));
  }
}

std::vector<std::span<const uint8_t>> ByteChain::views(uint64_t offset, uint64_t length) const {
  std::vector<std::span<const uint8_t>> out;
  // An empty chain has no starts, so without the return on zero length the search below would step
  // back from begin().
  if (length == 0 || staged_) return out;
  // The last piece that begins at or before `offset`.
  auto first = std::upper_bound(starts_.begin(), starts_.end(), offset) - 1;
  // Pieces of 4, 3 and 5 bytes start at 0, 4 and 7. views(5, 4) begins in the second piece, skips
  // 1 byte and takes 2, then takes the other 2 from the front of the third.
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
  if (staged_) {
    auto read = staged_->read(0, size_, [&](std::span<const uint8_t> piece) -> Result<void> {
      out.insert(out.end(), piece.begin(), piece.end());
      return {};
    });
    // A read that fails midway has already added bytes; clearing them keeps a cut-off copy from
    // passing for the whole.
    if (!read) out.clear();
    return out;
  }
  for (const auto& piece : pieces_) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// Call with mutex_ held. A failed create is recorded as well, so it is not tried again.
Result<platform::UnnamedFile*> StagedBytes::file_locked() {
  if (failed_) return std::unexpected(*failed_);
  if (!file_) {
    auto created = create_();
    if (!created) {
      failed_ = created.error();
      return std::unexpected(created.error());
    }
    file_ = std::move(*created);
  }
  return file_.get();
}

Result<void> StagedBytes::write(uint64_t at, std::span<const uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  auto file = file_locked();
  if (!file) return std::unexpected(file.error());
  if (auto written = (*file)->write_all_at(at, bytes); !written) {
    failed_ = written.error();
    // The bytes so far are of no use now: the file and its space go at once.
    file_.reset();
    return written;
  }
  return {};
}

// The callback runs with mutex_ held and must not call back into this object. Its span is valid
// only during the call, because the buffer is reused for the next piece.
Result<void> StagedBytes::read(uint64_t offset, uint64_t length,
                               const std::function<Result<void>(std::span<const uint8_t>)>& piece) {
  std::lock_guard lock(mutex_);
  auto file = file_locked();
  if (!file) return std::unexpected(file.error());
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(length, 1 << 20)));
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
    auto got = (*file)->read_at(offset, std::span(buffer.data(), want));
    if (!got) return std::unexpected(got.error());
    // Shorter than what was handed over: the file lost bytes it had.
    if (*got != want) return std::unexpected(platform::os_error(std::errc::io_error));
    if (auto r = piece(std::span<const uint8_t>(buffer.data(), want)); !r) return r;
    offset += want;
    length -= want;
  }
  return {};
}

Result<std::unique_ptr<platform::UnnamedFile>> StagedBytes::take_file() {
  std::lock_guard lock(mutex_);
  auto file = file_locked();
  if (!file) return std::unexpected(file.error());
  // Nothing is written or read here any more.
  failed_ = platform::os_error(std::errc::bad_file_descriptor);
  // The move leaves file_ null. Without the failure recorded just above, a later write would make
  // a second file.
  return std::move(file_);
}

}  // namespace mervo::bridge
