/*
 * Feeds the app's shared state into the pure decisions of the navigation policy and carries out
 * the crash decision on the window. The AppServerOrigin is looked up anew at each event, so a
 * server registered later counts from then on; until then the origin is empty and web addresses go
 * to the browser.
 */
#include "app/page_hooks.h"

#include <fmt/format.h>

#include <memory>

#include "app/navigation_policy.h"
#include "bridge/permissions.h"
#include "platform/log.h"
#include "server/startup_pages.h"

namespace mervo {

std::string app_server_origin(platform::App& app) {
  auto origin = app.state<AppServerOrigin>();
  return origin ? origin->origin() : "";
}

platform::NavigationDecision on_navigation(platform::App& app,
                                           const platform::NavigationRequest& request) {
  return decide_navigation(request, app_server_origin(app));
}

void on_engine_crashed(platform::App& app, platform::Window& window, const std::string& shown_url) {
  auto budget = app.state<CrashBudget>();
  // The first crash creates the budget and hands it to the app, so later crashes count against the
  // same one. Find and create are two steps, which relies on calls staying on one thread.
  if (!budget) {
    budget = std::make_shared<CrashBudget>();
    app.manage(budget);
  }
  const bool within = budget->take(CrashBudget::Clock::now());
  auto origin = app.state<AppServerOrigin>();
  const auto page = origin
                        ? page_after_crash(shown_url, origin->origin(), origin->page_url(), within)
                        : page_after_crash(shown_url, "", "", within);
  // No page comes back only when the budget is spent and the error page itself was showing.
  if (!page) {
    platform::log_line("The web view's process keeps dying on the startup error page: left empty");
    return;
  }
  if (!within)
    platform::log_format(
        "The web view's process died more than {} times in {} s: showing the startup error page",
        CrashBudget::kMaxRestores, CrashBudget::kRestoreWindow.count());
  else if (*page != kSplashPageUrl && *page != kStartupErrorPageUrl)
    platform::log_format("Bringing the page back: {}", *page);
  if (auto shown = window.navigate(*page); !shown)
    platform::log_format("Could not bring the page back: {}", shown.error());
}

}  // namespace mervo
