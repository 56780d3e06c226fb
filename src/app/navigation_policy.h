// What the main window may show, and what comes back after the engine's process dies. Pure
// decisions; the back-end enacts them through the hooks of page_hooks.h.
//
// A top-frame navigation is allowed to the shell's own pages (the splash and startup error
// data: pages, about:blank, the empty page every window starts on, and about:srcdoc, which
// only a frame inside a page can show) and to any page of the
// app server this run started (its origin, given as a value: a development build passes its own
// server's). Any other http(s) address opens in the user's browser; every other scheme
// (file:, javascript:, data: other than the shell's pages, blob:, custom schemes, other about:
// pages) is refused. (A back-end that cannot tell a frame's navigation from the window's may
// ask about frames too; see shell_linux.cpp.) A new window is never allowed: http(s) opens in the
// browser, anything else is refused.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "platform/navigation.h"

namespace mervo {

// `app_server_origin`: "scheme://host:port" (e.g. "http://127.0.0.1:43175"); empty while no
// app server is known, when no address of a server is allowed.
platform::NavigationDecision decide_navigation(const platform::NavigationRequest& request,
                                               std::string_view app_server_origin);

// Bringing the page back after the engine's process died: at most kMaxRestores times in any
// kRestoreWindow. The clock is the caller's.
class CrashBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxRestores = 3;
  static constexpr std::chrono::seconds kRestoreWindow{60};

  // Whether the page may be brought back after a death at `now` (counted when it may). Times
  // are given in order.
  bool take(Clock::time_point now);

 private:
  std::deque<Clock::time_point> restores_;
};

// The page to show after the engine's process died while `shown_url` was shown: with the budget
// spent, the startup error page, or nothing when that page was the one shown (no endless
// reloading of a page that dies); the server's page (`app_server_page`, the Studio page or the
// development build's page) when a page of the app server at `app_server_origin` was shown; the
// startup error page when it was shown; otherwise the splash page (start-up still goes on and
// moves on from it).
std::optional<std::string> page_after_crash(std::string_view shown_url,
                                            std::string_view app_server_origin,
                                            std::string_view app_server_page, bool within_budget);

}  // namespace mervo
