/*
 * Carries the app server from launch to a visible page on a detached thread, so the window thread
 * never waits for the readiness probe. The worker touches the window only through posted tasks,
 * and with a relauncher it then stays in keep_server_running. The server process sits in the
 * shared ServerState; code that wants to end it first takes it out under the lock.
 */
#include "server/startup_worker.h"
#include "base/error.h"

#include <fmt/format.h>

#include <cstdio>

#include "platform/log.h"
#include "server/server_log.h"
#include "server/server_restart.h"
#include "server/startup_pages.h"

namespace mervo {

void run_startup_worker(platform::App& app, ServerState& state, const ServerAddress& address,
                        std::chrono::milliseconds timeout, const ServerRelauncher& relaunch) {
  auto ready = wait_until_server_ready(state, address, timeout);
  if (ready) {
    // The address is copied into the task as text, because this function may return, and its
    // caller's address go away, before the window thread runs the task. Posting comes before the
    // watch below, which blocks for as long as the server is kept running.
    auto posted =
        app.post_to_window_thread([&app, address = address.text()] { open_studio(app, address); });
    if (!posted)
      platform::log_format("Failed to dispatch Studio after startup: {}", posted.error());
    // An empty std::function tests false, so without a relauncher the thread ends here.
    if (relaunch) {
      ServerWatchOptions options;
      options.ready_timeout = timeout;
      keep_server_running(app, state, address, relaunch, options);
    }
  } else {
    record_startup_failure(app, ready.error().message);
    auto posted = app.post_to_window_thread([&app] { show_startup_error_page(app); });
    if (!posted)
      platform::log_format("Failed to dispatch Studio startup error screen: {}", posted.error());
  }
}

Result<void> start_startup_worker(platform::App& app, std::shared_ptr<ServerState> state,
                                  ServerAddress address, std::chrono::milliseconds timeout,
                                  const ThreadStarter& start, ServerRelauncher relaunch) {
  // The body holds its own shared_ptr, so the state outlives this call. The app is captured by
  // reference and must outlive the detached thread.
  auto thread = start(std::string(kStartupWorkerName), 0,
                      [&app, state, address, timeout, relaunch = std::move(relaunch)] {
                        run_startup_worker(app, *state, address, timeout, relaunch);
                      });
  if (thread) {
    thread->detach();
    return {};
  }
  // The worker's body never ran, so nothing else would end the server. Waiting after the kill
  // collects the exit status, which on POSIX keeps the child from staying behind as a zombie.
  if (auto guard = state->lock()) {
    if (auto process = guard->take()) {
      if (auto killed = process->kill(); !killed)
        platform::log_format("Failed to stop bundled app server after startup worker error: {}",
                             killed.error());
      if (auto reaped = process->wait(); !reaped)
        platform::log_format("Failed to reap bundled app server after startup worker error: {}",
                             reaped.error());
    }
  }
  return std::unexpected(thread.error());
}

void stop_server_on_window_destroyed(platform::App& app) {
  auto state = app.state<ServerState>();
  if (!state) return;
  auto guard = state->lock();
  if (!guard) return;
  // Taking the process out also tells keep_server_running that the shutdown is intended, so it
  // does not start the server again.
  if (auto process = guard->take()) (void)process->kill();
}

}  // namespace mervo
