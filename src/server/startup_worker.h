// The startup worker: waits for the app server on a thread of its own and hands the outcome to
// the window thread (the Studio page, or the failure in server.log and the startup error page).
// Once the server is ready the worker stays to keep it running (main/server_restart.h) when it
// is given a relauncher. Also the shutdown of the server when a window is destroyed.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/app.h"
#include "platform/thread.h"
#include "server/port_choice.h"
#include "server/readiness_probe.h"
#include "server/server_process.h"

namespace mervo {

inline constexpr std::string_view kStartupWorkerName = "studio-server-startup";

// How the worker's thread is started (the platform's start_thread; tests pass a failing one).
using ThreadStarter = std::function<Result<platform::JoinableThread>(
    std::string name, size_t stack_size, std::function<void()> body)>;

// Starts the worker thread (not joined). When the thread cannot be started, the server is taken
// out of `state`, ended and reaped before the thread's error is returned.
Result<void> start_startup_worker(platform::App& app, std::shared_ptr<ServerState> state,
                                  ServerAddress address,
                                  std::chrono::milliseconds timeout = kServerReadyTimeout,
                                  const ThreadStarter& start = platform::start_thread,
                                  ServerRelauncher relaunch = {});

// The worker's body: the readiness probe, then one task posted to the window thread. With a
// relauncher, a server that became ready is then kept running (restarted when it exits, each
// restart awaited for `timeout`).
void run_startup_worker(platform::App& app, ServerState& state, const ServerAddress& address,
                        std::chrono::milliseconds timeout, const ServerRelauncher& relaunch = {});

// The window-event listener's work on a destroyed window: takes the server out of the registered
// ServerState and ends it by force, without waiting for it.
void stop_server_on_window_destroyed(platform::App& app);

}  // namespace mervo
