#include "base/paths.h"

#include <type_traits>

#include "base/text.h"

namespace mervo {
namespace {

void append_utf8(std::string& out, char32_t cp) {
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
}

}  // namespace

// The system's form is chosen by overload, so both are compiled and checked on every platform.
// (External linkage: on each platform one of them is never called.)
namespace detail {

// POSIX: bytes, usually UTF-8.
std::string text_of_native(const std::string& native) {
  return to_valid_utf8(native);
}

// Windows: UTF-16, possibly with unpaired surrogates.
std::string text_of_native(const std::wstring& native) {
  std::string out;
  out.reserve(native.size());
  for (size_t i = 0; i < native.size(); ++i) {
    const auto u = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(native[i]));
    const char32_t next = i + 1 < native.size() ? static_cast<char32_t>(native[i + 1]) : 0;
    if (u >= 0xD800 && u <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace detail

std::string path_to_text(const std::filesystem::path& path) {
  return detail::text_of_native(path.native());
}

std::optional<std::string> exact_path_text(const std::filesystem::path& path) {
  std::string text = path_to_text(path);
  if (path_from_text(text) != path) return std::nullopt;
  return text;
}

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

}  // namespace mervo
