// The startup sequence (the setup hook) and the window-event listener.
#pragma once

#include <expected>
#include <string>

#include "platform/app.h"

namespace mervo {

// Runs once on the window thread before the event loop starts. An error stops the application
// from starting.
std::expected<void, std::string> run_startup_sequence(platform::App& app);

// Receives every event of every window.
void on_window_event(platform::App& app, platform::Window& window, platform::WindowEventKind event);

}  // namespace mervo
