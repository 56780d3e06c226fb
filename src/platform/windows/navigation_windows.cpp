// The user's browser on Windows: the shell's handler for the URL (ShellExecuteW "open"), for
// http and https addresses only.
#include <windows.h>

#include <shellapi.h>

#include "platform/navigation.h"
#include "platform/navigation_enactment.h"
#include "platform/windows/windows_text.h"

namespace mervo::platform {

Result<void> open_in_browser(const std::string& url) {
  if (auto allowed = check_browser_url(url); !allowed) return allowed;
  // Values up to 32 mean failure; the thread's last error says which.
  const auto started = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", windows::wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (started <= 32) return std::unexpected(windows::last_win32_error());
  return {};
}

}  // namespace mervo::platform
