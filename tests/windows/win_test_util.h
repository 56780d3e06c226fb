// Helpers of the Windows suite: the child program, Wine detection, temporary folders.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

namespace mervo::testing {

// The suite's child program (helpers/win_child.cpp).
inline std::filesystem::path child_program() {
  return std::filesystem::path(MERVO_WIN_CHILD);
}

// True under Wine (its ntdll exports wine_get_version).
inline bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A new empty folder below the system's temporary folder; removed with its content at the end.
class TempFolder {
 public:
  TempFolder() {
    wchar_t base[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, base);
    static int counter = 0;
    path_ = std::filesystem::path(std::wstring(base, n)) /
            (L"mervo-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
             std::to_wstring(++counter));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace mervo::testing
