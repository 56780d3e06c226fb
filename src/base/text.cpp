/*
 * Decodes UTF-8 and repairs ill-formed text. The repair loop moves on by the length each decode
 * reports, which is at least 1 even for a bad byte, so it ends.
 */
#include "base/text.h"

namespace mervo {

Utf8Scalar decode_utf8_at(std::string_view text, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const unsigned char c = p[at];
  if (c < 0x80) return {c, true, 1};
  size_t length = 0;
  char32_t value = 0;
  // Limits for the second byte only. The raised `lo` for E0 and F0 shuts out overlong forms; the
  // lowered `hi` for F4 stops at U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2, value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3, value = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4, value = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, false, 1};
  }
  size_t k = 1;
  for (; k < length && at + k < n; ++k) {
    const unsigned b = p[at + k];
    if (b < (k == 1 ? lo : 0x80u) || b > (k == 1 ? hi : 0xBFu)) break;
    value = (value << 6) | (b & 0x3F);
  }
  if (k == length) return {value, true, length};
  // `k` counts the bytes that fitted: E2 82 41 gives 2, so one U+FFFD replaces E2 82 and 41 is
  // decoded next.
  return {0xFFFD, false, k};
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Utf8Scalar scalar = decode_utf8_at(s, i);
    if (scalar.valid)
      out.append(s.substr(i, scalar.length));
    else
      out.append("\xEF\xBF\xBD");
    i += scalar.length;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace mervo
