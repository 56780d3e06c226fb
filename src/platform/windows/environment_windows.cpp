#include <windows.h>

#include <stdlib.h>

#include <string>

#include "platform/environment.h"
#include "platform/windows/windows_text.h"

namespace mervo::platform {
namespace {

// The variable's value; nothing when it is unset.
std::optional<std::wstring> wide_value(std::string_view name) {
  const std::wstring wide_name = windows::wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);  // the size it needs, with its terminating zero
  }
}

}  // namespace

std::optional<std::filesystem::path> environment_path(std::string_view name) {
  auto value = wide_value(name);
  if (!value || value->empty()) return std::nullopt;  // unset, or set and empty
  return std::filesystem::path(*value);
}

std::optional<std::string> environment_value(std::string_view name) {
  auto value = wide_value(name);
  if (!value) return std::nullopt;
  return windows::narrow(*value);
}

void set_environment(std::string_view name, std::optional<std::string_view> value) {
  // Through the C run-time, which sets the process's environment block as well: getenv and
  // GetEnvironmentVariableW then agree. The run-time keeps no empty variable, so "" is set on
  // the block alone.
  const std::wstring wide_name = windows::wide(name);
  const std::wstring wide_value = value ? windows::wide(*value) : std::wstring();
  _wputenv_s(wide_name.c_str(), wide_value.c_str());
  if (value && value->empty()) SetEnvironmentVariableW(wide_name.c_str(), L"");
}

}  // namespace mervo::platform
