/*
 * Settles whether this launch runs the application or defers to a running one, and lets the
 * running one answer. A launch that gets the lock must keep it, as answer_later_launches works
 * through that same lock.
 */
#include "app/single_instance.h"

#include <fmt/format.h>

#include <cstdio>

#include "platform/log.h"
#include "server/startup_pages.h"

namespace mervo {

InstanceClaim claim_instance(std::string_view identifier, std::chrono::milliseconds raise_timeout) {
  auto dir = platform::app_data_dir_for(identifier);
  if (!dir) {
    platform::log_format("Could not take the Mervo Studio instance lock: {}", dir.error());
    // The default claim is Role::first with a null lock, so a lock that cannot be tried does not
    // stop the application from starting.
    return {};
  }
  // Twice at most: a running instance that ended while it was asked leaves the lock free.
  std::string unanswered;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto lock = platform::acquire_instance_lock(*dir);
    if (!lock) {
      platform::log_format("Could not take the Mervo Studio instance lock: {}", lock.error());
      return {};
    }
    // A null lock without an error means another instance holds it.
    if (*lock) return {InstanceClaim::Role::first, std::move(*lock)};
    auto raised = platform::request_raise(*dir, raise_timeout);
    if (raised) {
      platform::log_line("Mervo Studio is already running; asked it to show its window");
      return {InstanceClaim::Role::already_running, nullptr};
    }
    // Kept for the final message; after two unanswered requests this launch still ends as
    // already_running.
    unanswered = raised.error().message;
  }
  platform::log_format(
      "Mervo Studio is already running, but it did not answer the request to show its "
      "window: {}",
      unanswered);
  return {InstanceClaim::Role::already_running, nullptr};
}

void answer_later_launches(platform::App& app, platform::InstanceLock& lock) {
  auto answering = lock.answer_raise_requests([&app] {
    (void)app.post_to_window_thread([&app] {
      // Looked up when the task runs, since the window may be gone by then.
      if (auto window = app.window(kMainWindowLabel)) window->present();
    });
  });
  if (!answering) {
    platform::log_format("Mervo Studio will not answer later launches: {}", answering.error());
  }
}

}  // namespace mervo
