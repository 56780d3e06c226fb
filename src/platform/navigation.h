// What the web view may show. Every back-end asks the program's navigation hook (shell.h)
// about every top-frame navigation and every request for a new window, and enacts the answer:
// allow goes on; open_in_browser cancels and hands the URL to the user's browser; refuse
// cancels and logs. No back-end ever opens a pop-up window of its own.
#pragma once

#include <string>

#include "base/error.h"

namespace mervo::platform {

enum class NavigationKind {
  top_frame,   // the window's page is to be replaced (a link, a script, a redirect, a drop)
  new_window,  // window.open, a link with target=_blank
};

enum class NavigationDecision { allow, open_in_browser, refuse };

struct NavigationRequest {
  std::string window_label;
  std::string url;
  NavigationKind kind = NavigationKind::top_frame;
};

// Opens an http(s) URL in the user's default browser (Linux: the desktop's default handler for
// the URL; Windows: the shell's). Refuses any other scheme without starting anything. Any
// thread.
Result<void> open_in_browser(const std::string& url);

}  // namespace mervo::platform
