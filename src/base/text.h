// UTF-8 text: decoding one scalar value at a time, repairing ill-formed text, white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mervo {

struct Utf8Scalar {
  char32_t value = 0;  // U+FFFD when not valid
  bool valid = false;
  // Bytes taken: the whole sequence when valid; when not, the longest start of a well-formed
  // sequence that is there (the "maximal subpart"), at least 1.
  size_t length = 1;
};

// Decodes the scalar value that starts at text[at] (at < text.size()).
Utf8Scalar decode_utf8_at(std::string_view text, size_t at);

// Replaces every ill-formed UTF-8 sequence (each maximal subpart) with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Unicode White_Space.
bool is_white_space(char32_t c);

}  // namespace mervo
