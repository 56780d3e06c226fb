// Text and handles at the Win32 boundary of the Windows layer: UTF-8 <-> UTF-16 conversion, an
// owning HANDLE, and the Win32 error of the last failed call as the shell's Error.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace mervo::platform::windows {

// UTF-16 of UTF-8 text; invalid sequences become U+FFFD.
std::wstring wide(std::string_view utf8);
// UTF-8 of UTF-16 text; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

// The Error (kind os) of a Win32 error code, and of GetLastError().
Error win32_error(DWORD code);
Error last_win32_error();

// Closes its handle when it goes; null and INVALID_HANDLE_VALUE hold nothing.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  OwnedHandle(OwnedHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.h_, nullptr));
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace mervo::platform::windows
