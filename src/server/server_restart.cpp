/*
 * Watches the app server and starts it again after an exit, until too many restarts fall within
 * the time window. keep_server_running blocks its thread in a loop: poll for the exit, decide from
 * the list of past restarts, relaunch under the lock, then wait for readiness before watching
 * again. A process found taken while watching or just before a relaunch ends the loop without a
 * report. The other endings go through give_up, which logs the reason and asks for the error page.
 */
#include "server/server_restart.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "server/readiness_probe.h"
#include "server/server_log.h"
#include "server/startup_pages.h"

namespace mervo {
namespace {

// Counts ages from 0 up to but not including `window`: with 60s, a restart 59s ago counts and one
// exactly 60s ago does not.
int restarts_within(std::span<const SteadyTime> restarts, SteadyTime now,
                    std::chrono::seconds window) {
  return static_cast<int>(std::count_if(restarts.begin(), restarts.end(), [&](SteadyTime t) {
    return t <= now && now - t < window;
  }));
}

// How watching the server ended: it exited (with its status), it was taken out of ServerState
// (the window was destroyed), or it could not be watched (the error text).
struct Watched {
  enum class Kind { exited, taken, broken } kind;
  std::string text;
};

Watched watch_until_exit(ServerState& state, std::chrono::milliseconds interval) {
  for (;;) {
    {
      // The guard lives only in this block, so the lock is free during the sleep and another part
      // of the shell can take the process.
      auto guard = state.lock();
      if (!guard)
        return {Watched::Kind::broken,
                fmt::format("Failed to lock bundled app server: {}", guard.error())};
      if (!guard->holds_process()) return {Watched::Kind::taken, {}};
      auto ended = guard->try_wait();
      if (!ended) return {Watched::Kind::broken, ended.error().message};
      // The ended process stays in `state`; the caller replaces or drops it.
      if (*ended) return {Watched::Kind::exited, platform::describe(**ended)};
    }
    std::this_thread::sleep_for(interval);
  }
}

void give_up(platform::App& app, std::string_view startup_error) {
  record_startup_failure(app, startup_error);
  // The page is shown on the window thread, and the task holds `app` by reference, so `app` must
  // still exist when it runs.
  auto posted = app.post_to_window_thread([&app] { show_startup_error_page(app); });
  if (!posted)
    platform::log_format("Failed to dispatch Studio startup error screen: {}", posted.error());
}

// Whether the server held in `state` has ended (a restarted server that exited before it became
// ready counts as one exit more).
bool holds_ended_server(ServerState& state) {
  auto guard = state.lock();
  // A failed lock or an empty state counts as not ended, which makes the caller give up instead of
  // looping.
  if (!guard || !guard->holds_process()) return false;
  auto ended = guard->try_wait();
  return ended && ended->has_value();
}

}  // namespace

AfterServerExit after_server_exit(std::span<const SteadyTime> restarts, SteadyTime now,
                                  int max_restarts, std::chrono::seconds window) {
  // With a limit of 3, two recent restarts allow another and three do not.
  return restarts_within(restarts, now, window) < max_restarts ? AfterServerExit::restart
                                                               : AfterServerExit::give_up;
}

std::string server_restart_line(std::string_view exit_status, const ServerAddress& address,
                                int restart_number) {
  return fmt::format("Bundled app server exited: {}; starting it again on {} ({} of {} within {}s)",
                     exit_status, address.text(), restart_number, kMaxServerRestarts,
                     kServerRestartWindow.count());
}

std::string server_gave_up_text(std::string_view exit_status, int exits) {
  return fmt::format("Bundled app server exited {} times within {}s: {}", exits,
                     kServerRestartWindow.count(), exit_status);
}

void keep_server_running(platform::App& app, ServerState& state, const ServerAddress& address,
                         const ServerRelauncher& relaunch, const ServerWatchOptions& options) {
  // Old entries are not removed; they stop counting once they leave the window.
  std::vector<SteadyTime> restarts;
  for (;;) {
    const auto watched = watch_until_exit(state, options.interval);
    if (watched.kind == Watched::Kind::taken) return;
    if (watched.kind == Watched::Kind::broken) return give_up(app, watched.text);

    // One reading of the clock serves the decision, the record and both counts, so they agree.
    const auto now = options.now();
    if (after_server_exit(restarts, now) == AfterServerExit::give_up)
      return give_up(app,
                     server_gave_up_text(watched.text,
                                         restarts_within(restarts, now, kServerRestartWindow) + 1));
    // Recorded before the relaunch, so the number logged includes this restart: the first one
    // reads "1 of".
    restarts.push_back(now);
    append_to_server_log(app,
                         server_restart_line(watched.text, address,
                                             restarts_within(restarts, now, kServerRestartWindow)));
    {
      // Held from the check to put(), so nobody can take the old process in between and leave the
      // new one running without an owner.
      auto guard = state.lock();
      if (!guard)
        return give_up(app, fmt::format("Failed to lock bundled app server: {}", guard.error()));
      if (!guard->holds_process()) return;  // the window was destroyed meanwhile
      auto process = relaunch();
      // The ended process is dropped, so `state` holds none after a failed start.
      if (!process) {
        (void)guard->take();
        return give_up(
            app, fmt::format("Failed to start bundled app server again: {}", process.error()));
      }
      guard->put(std::move(*process));
    }
    // The lock must be released by now, because this call locks `state` itself and std::mutex is
    // not recursive.
    auto ready = wait_until_server_ready(state, address, options.ready_timeout);
    // A restarted server that already exited goes back to the watch, which counts that exit
    // towards the limit. After a time-out the process has been taken out, so this is false and the
    // loop gives up.
    if (ready || holds_ended_server(state)) continue;
    return give_up(app, ready.error().message);
  }
}

}  // namespace mervo
