#include "platform/navigation_enactment.h"

#include "base/url.h"
#include "platform/log.h"

namespace mervo::platform {
namespace {

// A URL as a log line shows it: long ones (data: URLs) cut short.
std::string url_for_log(const std::string& url) {
  constexpr size_t kShown = 200;
  return url.size() <= kShown ? url : url.substr(0, kShown) + "...";
}

}  // namespace

bool decide_and_enact_navigation(App& app, const decltype(Hooks::navigation)& hook,
                                 const NavigationRequest& request) {
  NavigationDecision decision = NavigationDecision::refuse;
  if (hook)
    decision = hook(app, request);
  else if (request.kind == NavigationKind::top_frame)
    decision = NavigationDecision::allow;
  // Never a pop-up window of the engine's: the program cannot control one.
  if (request.kind == NavigationKind::new_window && decision == NavigationDecision::allow)
    decision = NavigationDecision::refuse;
  switch (decision) {
    case NavigationDecision::allow:
      return true;
    case NavigationDecision::open_in_browser:
      if (auto opened = open_in_browser(request.url); !opened)
        log_format("Could not open {} in the browser (window \"{}\"): {}", url_for_log(request.url),
                   request.window_label, opened.error().message);
      return false;
    case NavigationDecision::refuse:
      log_format("Refused {} to {} (window \"{}\")",
                 request.kind == NavigationKind::new_window ? "a new window" : "navigation",
                 url_for_log(request.url), request.window_label);
      return false;
  }
  return false;
}

Result<void> check_browser_url(const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
    return std::unexpected(
        Error(ErrorKind::refused, "Only http and https addresses open in the browser"));
  return {};
}

}  // namespace mervo::platform
