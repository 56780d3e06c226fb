// Message-only windows (HWND_MESSAGE): a window class of the program's own, registered on first
// use, and one window of it for a thread's message loop to receive posted messages.
#pragma once

#include <windows.h>

#include "base/error.h"

namespace mervo::platform::windows {

// Creates a message-only window of the class `class_name` on the calling thread; the class is
// registered with `procedure` the first time (a class of that name already registered by this
// program is used as it is). `title` names the window (FindWindow can find it by it) and `param`
// reaches WM_NCCREATE as CREATESTRUCTW::lpCreateParams.
Result<HWND> create_message_window(const wchar_t* class_name, WNDPROC procedure,
                                   const wchar_t* title = L"", void* param = nullptr);

}  // namespace mervo::platform::windows
