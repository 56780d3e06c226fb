/*
 * Turns system errors, byte strings and paths into text that can be shown. Both error overloads
 * end in the same format, and path_to_text uses to_valid_utf8 where paths are made of bytes, or
 * its own UTF-16 conversion where they are wide. Input that cannot be converted becomes U+FFFD
 * rather than an error.
 */
#include "main/error_text.h"

#include <fmt/format.h>

#include <type_traits>

namespace mervo {

std::string system_error_text(std::error_code ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

std::string system_error_text(int os_error_number) {
  return system_error_text(std::error_code(os_error_number, std::system_category()));
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    size_t len = 0;
    // The range allowed for the second byte. Some lead bytes narrow it: E0 and F0 to refuse
    // overlong forms, F4 to stay within U+10FFFF. Later bytes use the full 80 to BF.
    unsigned int lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no UTF-16 surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    size_t good = 0;
    if (len > 0) {
      good = 1;
      for (size_t k = 1; k < len && i + k < n; ++k) {
        unsigned char b = p[i + k];
        unsigned int min = (k == 1) ? lo : 0x80, max = (k == 1) ? hi : 0xBF;
        if (b < min || b > max) break;
        ++good;
      }
    }
    if (len > 0 && good == len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // One U+FFFD stands for the whole valid start of a broken sequence: E2 82 41 has `good` 2,
      // so both bytes are replaced together and 41 is read next as "A". A byte that cannot lead
      // has `good` 0 and must still advance by one, or the loop would not end.
      i += good > 0 ? good : 1;
    }
  }
  return out;
}

std::string path_to_text(const std::filesystem::path& path) {
  if constexpr (std::is_same_v<std::filesystem::path::value_type, char>) {
    return to_valid_utf8(path.native());
  } else {
    // Wide paths (Windows): UTF-16 with possibly unpaired surrogates.
    const auto& w = path.native();
    std::string out;
    auto put = [&out](char32_t cp) {
      if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      }
    };
    for (size_t i = 0; i < w.size(); ++i) {
      const auto u = static_cast<char32_t>(
          static_cast<std::make_unsigned_t<std::filesystem::path::value_type>>(w[i]));
      // Past the end this is 0, which is no low surrogate, so a high surrogate in last place
      // becomes U+FFFD.
      const char32_t next = i + 1 < w.size() ? static_cast<char32_t>(w[i + 1]) : 0;
      if (u >= 0xD800 && u <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
        // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra
        // step of `i` skips the low half, which would otherwise be replaced as unpaired.
        put(0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
        ++i;
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        put(0xFFFD);
      } else {
        put(u);
      }
    }
    return out;
  }
}

}  // namespace mervo
