// One running Mervo Studio per app data folder, as a desktop editor has it. The first launch
// takes the instance lock, a lock on a file in the app data folder that the operating system
// releases when the process ends however it ends (a crash or SIGKILL included), and answers the
// raise requests of later launches. A later launch finds the lock held, asks its holder to bring
// its window to the front and ends before it touches anything: no window, no port, no server.log.
//
// Linux: flock() on <app data>/instance.lock; the requests travel over the Unix socket
// <app data>/instance.sock, which only the lock's holder binds and which accepts only this user.
// Windows: a named mutex (Local\ with the identifier and the folder) and a registered window
// message posted to the holder's main window, which then brings itself to the front.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mervo::platform {

inline constexpr std::string_view kInstanceLockName = "instance.lock";
inline constexpr std::string_view kInstanceSocketName = "instance.sock";

// The app data folder for an application identifier (the user's roaming application data
// folder joined with it), the same folder the application handle's path service gives.
Result<std::filesystem::path> app_data_dir_for(std::string_view identifier);

// The web view's own data folder (its profile, with the page's browser storage) for an
// application identifier: on Windows the user's local (never roaming) application data folder
// joined with it, where WebView2 keeps it; on Linux the app data folder, where WebKitGTK keeps
// it.
Result<std::filesystem::path> web_view_data_dir_for(std::string_view identifier);

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;  // stops answering and releases the lock
  // From now on runs `on_raise` once for each raise request of a later launch, on a thread of
  // the lock's own (post to the window thread from there). Requests sent before this call are
  // answered once it is made. Fails when requests cannot be received (the lock stays held).
  virtual Result<void> answer_raise_requests(std::function<void()> on_raise) = 0;
};

// Takes the instance lock of `app_data_dir` (creating the folder when missing). Null when
// another process holds it; an error (a system error text) when it cannot be tried at all.
Result<std::unique_ptr<InstanceLock>> acquire_instance_lock(
    const std::filesystem::path& app_data_dir);

// Asks the holder of the instance lock of `app_data_dir` to bring its window to the front, and
// waits until it has taken the request. Keeps trying for `timeout`, since the holder may have
// taken the lock a moment ago and not be listening yet.
Result<void> request_raise(const std::filesystem::path& app_data_dir,
                           std::chrono::milliseconds timeout);

}  // namespace mervo::platform
