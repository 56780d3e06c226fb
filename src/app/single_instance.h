// One running Mervo Studio per app data folder. The launch claims the instance before it creates
// any window: the first launch keeps the instance lock for its whole life; a later launch asks
// the running one to bring its window to the front and ends at once, with status 0, having
// touched nothing (no window, no port, no server.log).
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "platform/app.h"
#include "platform/single_instance.h"

namespace mervo {

// How long a later launch keeps asking the running instance to show its window.
inline constexpr std::chrono::milliseconds kRaiseRequestTimeout = std::chrono::seconds(5);

struct InstanceClaim {
  enum class Role {
    first,           // this launch runs the application
    already_running  // another instance runs; this launch ends with status 0
  } role = Role::first;
  // With Role::first: the lock, kept until the process ends. Null when the lock could not be
  // tried at all (the reason went to standard error); the application then runs without it.
  std::unique_ptr<platform::InstanceLock> lock;
};

// Claims the instance of the app data folder of `identifier`. A later launch asks the running
// instance to raise its window; when that instance ended meanwhile, this launch claims the lock
// after all. Reports on standard error:
//   "Mervo Studio is already running; asked it to show its window\n"
//   "Mervo Studio is already running, but it did not answer the request to show its window: {}\n"
//   "Could not take the Mervo Studio instance lock: {}\n"
InstanceClaim claim_instance(std::string_view identifier,
                             std::chrono::milliseconds raise_timeout = kRaiseRequestTimeout);

// Makes the first instance answer later launches: each request brings the window "main" to the
// front (on the window thread). A failure is written to standard error:
//   "Mervo Studio will not answer later launches: {}\n"
void answer_later_launches(platform::App& app, platform::InstanceLock& lock);

}  // namespace mervo
