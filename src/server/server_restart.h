// Keeps the app server running once it has become ready: when it exits, the shell writes a line
// to server.log and starts it again on the same port with the same environment, at most 3 times
// within 60 s. One exit more within that time and the shell gives up: the failure line goes to
// server.log and the window shows the startup error page.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>

#include "platform/app.h"
#include "server/port_choice.h"
#include "server/server_process.h"

namespace mervo {

inline constexpr int kMaxServerRestarts = 3;
inline constexpr std::chrono::seconds kServerRestartWindow{60};
// How often the worker looks whether the server is still running.
inline constexpr std::chrono::milliseconds kServerWatchInterval{250};

using SteadyTime = std::chrono::steady_clock::time_point;

enum class AfterServerExit { restart, give_up };

// The decision when the server has exited at `now`: restart while fewer than `max_restarts` of
// the earlier restarts (their times in `restarts`) lie within `window` before `now`.
AfterServerExit after_server_exit(std::span<const SteadyTime> restarts, SteadyTime now,
                                  int max_restarts = kMaxServerRestarts,
                                  std::chrono::seconds window = kServerRestartWindow);

// server.log lines:
//   "Bundled app server exited: {exit status}; starting it again on {address} ({n} of {max}
//    within {window}s)"
std::string server_restart_line(std::string_view exit_status, const ServerAddress& address,
                                int restart_number);
//   the startup error text of a server that kept exiting:
//   "Bundled app server exited {n} times within {window}s: {exit status}"
std::string server_gave_up_text(std::string_view exit_status, int exits);

struct ServerWatchOptions {
  std::chrono::milliseconds interval = kServerWatchInterval;
  std::chrono::milliseconds ready_timeout;  // for each restarted server
  std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
};

// Runs on the startup worker's thread after the server became ready, until the server is taken
// out of `state` (the window was destroyed) or the shell gives up. A restarted server is awaited
// with the readiness probe; the page is left as it is (it reaches the server again at the same
// origin). Giving up records the startup failure and posts the startup error page.
void keep_server_running(platform::App& app, ServerState& state, const ServerAddress& address,
                         const ServerRelauncher& relaunch, const ServerWatchOptions& options);

}  // namespace mervo
