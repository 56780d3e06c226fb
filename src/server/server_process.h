// The app server process: its launch (program, argument, working folder, environment, output
// into server.log) and ServerState, the one shared record through which the shell reaches it.
#pragma once

#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/process.h"
#include "server/desktop_resources.h"
#include "server/port_choice.h"
#include "server/server_log.h"

namespace mervo {

// The ten variables set over the shell's environment, in order.
std::vector<std::pair<std::string, std::string>> server_environment(
    const ServerAddress& address, const std::filesystem::path& app_data_dir,
    const std::string& secret);

// node <absolute server.js>, in standalone/, output into the two server.log handles. The server
// ends when the shell dies, however it dies.
platform::ProcessSpec server_launch_spec(const DesktopResources& resources,
                                         const ServerAddress& address,
                                         const std::filesystem::path& app_data_dir,
                                         const StartupLog& log, const std::string& secret);

// `secret` is the app server's authentication secret (server/auth_secret.h).
Result<std::unique_ptr<platform::Process>> launch_app_server(
    const DesktopResources& resources, const ServerAddress& address,
    const std::filesystem::path& app_data_dir, const StartupLog& log, const std::string& secret);

// Starts the app server once more, after it has exited: the same program, argument, folder, port
// and environment with the same secret, its output appended to server.log.
using ServerRelauncher = std::function<Result<std::unique_ptr<platform::Process>>()>;
ServerRelauncher app_server_relauncher(DesktopResources resources, ServerAddress address,
                                       std::filesystem::path app_data_dir, std::string secret);

// Holds the running app server from the end of the startup sequence until some part of the
// shell takes it out (the window-event listener, the readiness probe when it gives up, a failed
// start of the startup worker); whoever takes it owns it. The startup worker replaces a server
// that exited with its restart (put), only while the ended one is still held. Every use of the
// process happens under the lock, and the lock is never held during network work.
//
// The lock remembers a holder that failed while holding it: such a lock is poisoned, and every
// later lock() fails with kPoisonedLockText. A holder fails by leaving its scope through an
// exception, or by calling poison() when it finds it cannot leave the process in a sound state.
class ServerState {
 public:
  static constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

  explicit ServerState(std::unique_ptr<platform::Process> process);

  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

    bool holds_process() const { return state_->process_ != nullptr; }
    // Takes the process out, leaving none.
    std::unique_ptr<platform::Process> take() { return std::move(state_->process_); }
    // Holds `process` from now on, in place of the one held (which is dropped).
    void put(std::unique_ptr<platform::Process> process) { state_->process_ = std::move(process); }
    // Whether the process has ended, and how, without waiting.
    Result<std::optional<platform::ExitStatus>> try_wait();
    // Forced end.
    Result<void> kill();
    // Waits for the end (reaps).
    Result<platform::ExitStatus> wait();
    // Marks the lock poisoned when released.
    void poison() { poison_ = true; }

   private:
    friend class ServerState;
    explicit Guard(ServerState& state);
    ServerState* state_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
    bool poison_ = false;
  };

  // The lock, or kPoisonedLockText.
  Result<Guard> lock();

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // under mutex_
  std::unique_ptr<platform::Process> process_;
};

}  // namespace mervo
