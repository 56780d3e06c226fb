// The web-view application shell: builds the application from the fixed configuration and the
// program's hooks, creates the main window and runs the event loop until the last window
// is gone.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "config/app_config.h"
#include "platform/app.h"
#include "platform/invocation.h"

namespace mervo::platform {

struct Hooks {
  // Runs once on the window thread after the main window exists, before the event loop starts.
  std::function<std::expected<void, std::string>(App&)> setup;
  // Receives every event of every window.
  std::function<void(App&, Window&, WindowEventKind)> window_event;
  // Decides whether a call may go on, from its command and caller alone (the Invocation has no
  // arguments yet); called on the window thread before any of the request's body is read. A
  // refusal is answered with its text and the body is never touched. Without this hook every
  // call is refused.
  std::function<std::expected<void, std::string>(App&, const Invocation&)> admit;
  // Receives every admitted command call; called on the window thread.
  std::function<void(App&, Invocation)> command;
};

class AppBuilder {
 public:
  AppBuilder& setup(decltype(Hooks::setup) hook) {
    hooks_.setup = std::move(hook);
    return *this;
  }
  AppBuilder& on_window_event(decltype(Hooks::window_event) hook) {
    hooks_.window_event = std::move(hook);
    return *this;
  }
  AppBuilder& admit_calls(decltype(Hooks::admit) hook) {
    hooks_.admit = std::move(hook);
    return *this;
  }
  AppBuilder& command_handler(decltype(Hooks::command) hook) {
    hooks_.command = std::move(hook);
    return *this;
  }
  // Creates the application and runs its event loop; returns when the loop has ended. Fails
  // when the shell cannot start or the setup hook returns an error.
  std::expected<void, std::string> run(const config::Identity& identity,
                                       const config::WindowSettings& main_window);

 private:
  Hooks hooks_;
};

}  // namespace mervo::platform
