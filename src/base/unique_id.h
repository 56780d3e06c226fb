// Unique ids: 32 lower-case hex digits, the wall-clock time in nanoseconds since 1970 (16
// digits, wrapping in 64 bits) followed by a per-kind counter (16 digits).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mervo {

// One counter per kind of id (media, cache, sound), starting at 0 when the process starts.
using IdCounter = std::atomic<uint64_t>;

// The id for `now` and the next value of `counter`. Fails with the clock's error text when the
// clock reads earlier than 1970.
Result<std::string> make_unique_id(IdCounter& counter, std::chrono::system_clock::time_point now =
                                                           std::chrono::system_clock::now());

// Exactly 32 ASCII hexadecimal digits, either case.
bool is_unique_id(std::string_view text);

// A valid id (is_unique_id) in lower case, the form in which ids name files: the same id then
// names the same file on every system, whether its file names ignore case or not. Nothing for
// text that is not an id.
std::optional<std::string> lower_case_unique_id(std::string_view text);

// The clock digits of an id in the form that make_unique_id writes (lower case): nanoseconds
// since 1970. Nothing for other text.
std::optional<uint64_t> unique_id_time(std::string_view id);

}  // namespace mervo
