// What every back-end does with a navigation or a new-window request, written once: the
// program's navigation hook decides (without one a top-frame navigation goes on and a new window
// never opens; a new window is never allowed whatever the hook says), "open_in_browser" hands
// the URL to the user's browser, and a refusal is logged. The back-end only cancels what this
// does not let go on.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/shell.h"

namespace mervo::platform {

// Decides `request` with `hook` and enacts the decision; gives whether the navigation may go on.
bool decide_and_enact_navigation(App& app, const decltype(Hooks::navigation)& hook,
                                 const NavigationRequest& request);

// Whether `url` may be handed to the user's browser: http and https addresses only. The refusal
// is an ErrorKind::refused error.
Result<void> check_browser_url(const std::string& url);

}  // namespace mervo::platform
