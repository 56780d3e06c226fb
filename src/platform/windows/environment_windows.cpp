#include <windows.h>

#include <string>

#include "platform/environment.h"
#include "platform/windows/windows_text.h"

namespace mervo::platform {

std::optional<std::filesystem::path> environment_path(std::string_view name) {
  const std::wstring wide_name = windows::wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) return std::nullopt;  // unset (or set and empty)
    if (length < value.size()) {
      value.resize(length);
      return std::filesystem::path(value);
    }
    value.resize(length);  // the size it needs, with its terminating zero
  }
}

}  // namespace mervo::platform
