/*
 * Combines the hook's answer, the kind of request and the user's part in it into one decision,
 * then carries it out. The result tells the caller only whether loading may go on. A browser start
 * handed to start_browser may still be pending when false is returned.
 */
#include "platform/navigation_enactment.h"

#include "base/url.h"
#include "platform/log.h"

namespace mervo::platform {
std::string url_for_log(const std::string& url) {
  constexpr size_t kShown = 200;
  return url.size() <= kShown ? url : url.substr(0, kShown) + "...";
}

// Without a hook only a top-frame navigation gets past the initial refuse. The later checks can
// only tighten the decision: allow for a new window becomes refuse, and so does open_in_browser
// with Gesture::none, while Gesture::untold passes.
NavigationDecision decision_to_enact(std::optional<NavigationDecision> hook_decision,
                                     NavigationKind kind, Gesture gesture) {
  NavigationDecision decision = NavigationDecision::refuse;
  if (hook_decision)
    decision = *hook_decision;
  else if (kind == NavigationKind::top_frame)
    decision = NavigationDecision::allow;
  // Never a pop-up window of the engine's: the program cannot control one.
  if (kind == NavigationKind::new_window && decision == NavigationDecision::allow)
    return NavigationDecision::refuse;
  if (decision == NavigationDecision::open_in_browser && gesture == Gesture::none)
    return NavigationDecision::refuse;
  return decision;
}

bool decide_and_enact_navigation(App& app, const decltype(Hooks::navigation)& hook,
                                 const NavigationRequest& request, Gesture gesture,
                                 const BrowserStart& start_browser) {
  // Kept apart from the decision so that the log can tell the hook's own refusal from a browser
  // start denied for want of a gesture.
  std::optional<NavigationDecision> asked;
  if (hook) asked = hook(app, request);
  const NavigationDecision decision = decision_to_enact(asked, request.kind, gesture);
  switch (decision) {
    case NavigationDecision::allow:
      return true;
    case NavigationDecision::open_in_browser: {
      // The URL and label are copied because this may run after the request is gone.
      auto start = [url = request.url, label = request.window_label] {
        if (auto opened = open_in_browser(url); !opened)
          log_format("Could not open {} in the browser (window \"{}\"): {}", url_for_log(url),
                     label, opened.error().message);
      };
      if (start_browser)
        start_browser(std::move(start));
      else
        start();
      return false;
    }
    case NavigationDecision::refuse:
      log_format("Refused {} to {} (window \"{}\"){}",
                 request.kind == NavigationKind::new_window ? "a new window" : "navigation",
                 url_for_log(request.url), request.window_label,
                 asked == NavigationDecision::open_in_browser ? " without a click" : "");
      return false;
  }
  return false;
}

Result<void> check_browser_url(const std::string& url) {
  auto parsed = parse_url(url);
  // An address that cannot be parsed gets the same refusal as a wrong scheme.
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
    return std::unexpected(
        Error(ErrorKind::refused, "Only http and https addresses open in the browser"));
  return {};
}

}  // namespace mervo::platform
