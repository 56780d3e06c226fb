// What every back-end does with a navigation or a new-window request, written once: the
// program's navigation hook decides (without one a top-frame navigation goes on and a new window
// never opens; a new window is never allowed whatever the hook says; an address the hook sends
// to the browser goes there only when the user asked for it, as far as the engine tells),
// "open_in_browser" hands the URL to the user's browser, and a refusal is logged. The back-end
// only cancels what this does not let go on.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/shell.h"

namespace mervo::platform {

// What the engine tells of the user's part in a navigation.
enum class Gesture {
  user,    // the user asked for it (a click)
  none,    // a script or a frame on its own: it never starts the browser
  untold,  // the engine does not say: the hook's decision stands
};

// The decision to carry out, given the hook's (`hook_decision`; none: there is no hook).
NavigationDecision decision_to_enact(std::optional<NavigationDecision> hook_decision,
                                     NavigationKind kind, Gesture gesture);

// When the user's browser starts: `start` runs now (an empty BrowserStart), or whenever the
// back-end runs it (Windows: after the engine's handler has returned, since starting the browser
// may run a message loop or show UI).
using BrowserStart = std::function<void(std::function<void()> start)>;

// Decides `request` with `hook` and enacts the decision; gives whether the navigation may go on.
// A refusal is logged as "Refused navigation to URL (window "LABEL")" ("Refused a new window
// to ..." for a new window), with " without a click" when the browser was refused for want of
// one; a browser that could not be started, as "Could not open URL in the browser (window
// "LABEL"): ERROR".
bool decide_and_enact_navigation(App& app, const decltype(Hooks::navigation)& hook,
                                 const NavigationRequest& request,
                                 Gesture gesture = Gesture::untold,
                                 const BrowserStart& start_browser = {});

// A URL as a log line shows it: one longer than 200 characters (a data: URL) cut short there,
// followed by "...".
std::string url_for_log(const std::string& url);

// Whether `url` may be handed to the user's browser: http and https addresses only. The refusal
// is an ErrorKind::refused error.
Result<void> check_browser_url(const std::string& url);

}  // namespace mervo::platform
