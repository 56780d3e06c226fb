/*
 * Each conversion calls the system twice: once to measure the result, once to fill a string of
 * that size.
 */
#include "platform/windows/windows_text.h"

#include <climits>

#include "platform/system_error.h"

namespace mervo::platform::windows {

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The API counts in int, so longer text comes back empty.
  if (utf8.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf8.size());
  // With an explicit size the count includes no terminator: the two bytes of U+00E9 give 1.
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring out(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), length);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  if (utf16.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf16.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), length, nullptr, nullptr);
  return out;
}

Error win32_error(DWORD code) {
  return os_error(std::error_code(static_cast<int>(code), std::system_category()));
}

Error last_win32_error() {
  // Call it right after the failure: another API call can overwrite the thread's code.
  return win32_error(GetLastError());
}

}  // namespace mervo::platform::windows
