// The startup sequence (the setup hook) and the window-event listener.
#pragma once

#include <expected>
#include <string>

#include "base/error.h"
#include "platform/app.h"

namespace mervo {

// Runs once on the window thread before the event loop starts. An error stops the application
// from starting.
Result<void> run_startup_sequence(platform::App& app);

// Receives every event of every window.
void on_window_event(platform::App& app, platform::Window& window, platform::WindowEventKind event);

}  // namespace mervo
