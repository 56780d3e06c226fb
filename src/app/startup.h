// The startup sequence (the setup hook) and the window-event listener.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/app.h"
#include "platform/process.h"
#include "server/desktop_resources.h"
#include "server/port_choice.h"

namespace mervo {

// What the first half of the sequence hands to the second: the app server, launched.
struct LaunchedServer {
  std::filesystem::path app_data_dir;
  DesktopResources resources;
  ServerAddress address;
  std::string secret;  // the app server's authentication secret, for its restarts
  std::unique_ptr<platform::Process> process;
};

// The first half (app data folder, resources, port, storage carry-over, server.log, the app
// server's launch), run before the toolkit and the web view start so that the app server starts
// alongside them instead of after them. An error stops the application from starting.
Result<LaunchedServer> launch_app_server_early(platform::App& app);

// The second half, once on the window thread after the main window exists and before the event
// loop starts: the splash page, ServerState and the startup worker. An error stops the
// application from starting (the server is ended first).
Result<void> run_startup_sequence(platform::App& app, LaunchedServer server);

// Receives every event of every window.
void on_window_event(platform::App& app, platform::Window& window, platform::WindowEventKind event);

}  // namespace mervo
