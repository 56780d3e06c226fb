/*
 * Registers the window class if needed, then creates a window of it, returning the Win32 error of
 * whichever step fails.
 */
#include "platform/windows/message_window.h"

#include "platform/windows/windows_text.h"

namespace mervo::platform::windows {

Result<HWND> create_message_window(const wchar_t* class_name, WNDPROC procedure,
                                   const wchar_t* title, void* param) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = procedure;
  wc.hInstance = instance;
  wc.lpszClassName = class_name;
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return std::unexpected(last_win32_error());
  // The procedure gets WM_NCCREATE and WM_CREATE before this call returns, so whatever `param`
  // points to must be ready by now.
  HWND window =
      CreateWindowExW(0, class_name, title, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, param);
  if (window == nullptr) return std::unexpected(last_win32_error());
  return window;
}

}  // namespace mervo::platform::windows
