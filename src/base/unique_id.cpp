/*
 * Makes ids from the clock and a counter, checks their form and reads the time back. Both halves
 * have a fixed width, so the first 16 digits are the time by position.
 */
#include "base/unique_id.h"
#include "base/error.h"

#include <fmt/format.h>

#include <charconv>

namespace mervo {

Result<std::string> make_unique_id(IdCounter& counter, std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0)
    return std::unexpected(std::string("second time provided was later than self"));
  // Whole nanoseconds, wrapping in 64 bits.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  // Unsigned arithmetic wraps where a signed product would overflow with undefined behaviour.
  const uint64_t nanos =
      static_cast<uint64_t>(seconds.count()) * 1000000000ull + static_cast<uint64_t>(rest.count());
  // Atomic, and returns the value before the addition: threads sharing a counter get different ids
  // even within the same nanosecond.
  const uint64_t sequence = counter.fetch_add(1);
  return fmt::format("{:016x}{:016x}", nanos, sequence);
}

bool is_unique_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<std::string> lower_case_unique_id(std::string_view text) {
  if (!is_unique_id(text)) return std::nullopt;
  std::string id(text);
  for (char& c : id)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return id;
}

std::optional<uint64_t> unique_id_time(std::string_view id) {
  // The comparison turns away ids with upper-case digits, which is_unique_id alone accepts.
  if (!is_unique_id(id) || lower_case_unique_id(id) != id) return std::nullopt;
  uint64_t nanos = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + 16, nanos, 16);
  if (ec != std::errc() || end != id.data() + 16) return std::nullopt;
  return nanos;
}

}  // namespace mervo
