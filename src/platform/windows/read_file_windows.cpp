/*
 * Copies a file's bytes unconverted into a string, up to 64 KiB at a time; a failed read discards
 * what was gathered and returns the error.
 */
#include <windows.h>

#include "platform/read_file.h"
#include "platform/windows/windows_text.h"

namespace mervo::platform {

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  windows::OwnedHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(windows::last_win32_error());
  std::string bytes;
  LARGE_INTEGER size{};
  // The size only saves reallocations: the loop ends when a read gives 0 bytes, so a wrong or
  // unavailable size does not cut the content short.
  if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0)
    bytes.reserve(static_cast<size_t>(size.QuadPart));
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr))
      return std::unexpected(windows::last_win32_error());
    if (got == 0) return bytes;
    bytes.append(buffer, got);
  }
}

}  // namespace mervo::platform
