// The main window's navigation and engine-crash hooks (platform/shell.h): the decisions of
// navigation_policy.h applied with this run's app server origin.
#pragma once

#include <string>

#include "platform/app.h"
#include "platform/navigation.h"

namespace mervo {

// "http://127.0.0.1:<port>" of the app server this run started; empty before its port is
// chosen.
std::string app_server_origin(platform::App& app);

// Window thread.
platform::NavigationDecision on_navigation(platform::App& app,
                                           const platform::NavigationRequest& request);

// Window thread: brings the page back (navigation_policy.h's page_after_crash, with the app's
// one CrashBudget on the steady clock) and logs what it shows.
void on_engine_crashed(platform::App& app, platform::Window& window, const std::string& shown_url);

}  // namespace mervo
