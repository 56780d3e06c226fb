/*
 * Describes and starts the app server process, and keeps the running one behind a mutex. The first
 * launch and every relaunch build their spec through server_launch_spec, so they differ only in
 * how the log was opened. ServerState hands out a Guard that holds the mutex for its whole life,
 * and the process is reached through it. Once a holder has failed, no later lock() succeeds, as
 * nothing clears the poisoned flag.
 */
#include "server/server_process.h"
#include "base/error.h"

#include <fmt/format.h>

namespace mervo {
namespace {

constexpr std::string_view kNoProcessText = "the app server process has already been taken";

}  // namespace

std::vector<std::pair<std::string, std::string>> server_environment(
    const ServerAddress& address, const std::filesystem::path& app_data_dir,
    const std::string& secret) {
  // Only the port follows `address`; the host is fixed to loopback. Both secret variables carry
  // the same value.
  return {
      {"HOSTNAME", "127.0.0.1"},
      {"PORT", std::to_string(address.port)},
      {"NEXT_TELEMETRY_DISABLED", "1"},
      {"NEXTAUTH_SECRET", secret},
      {"AUTH_SECRET", secret},
      {"TURSO_DATABASE_URL", "file:./dev.db"},
      {"MERVO_DESKTOP_BUILD", "1"},
      {"MERVO_MEDIA_DIR", (app_data_dir / "studio-media").string()},
      {"MERVO_AUDIO_DIR", (app_data_dir / "studio-audio-cache").string()},
      {"MERVO_SOUND_DIR", (app_data_dir / "studio-sounds").string()},
  };
}

platform::ProcessSpec server_launch_spec(const DesktopResources& resources,
                                         const ServerAddress& address,
                                         const std::filesystem::path& app_data_dir,
                                         const StartupLog& log, const std::string& secret) {
  platform::ProcessSpec spec;
  spec.program = resources.node;
  // The child starts in standalone_dir, so a relative script path would be looked up there and not
  // in the shell's current folder.
  spec.args = {std::filesystem::absolute(resources.server_script).string()};
  spec.working_dir = resources.standalone_dir;
  spec.env = server_environment(address, app_data_dir, secret);
  spec.stdin_spec = platform::StdioSpec::inherit();
  spec.stdout_spec = platform::StdioSpec::to_file(log.out);
  spec.stderr_spec = platform::StdioSpec::to_file(log.err);
  spec.no_console_window = true;
  spec.end_with_parent = true;
  return spec;
}

Result<std::unique_ptr<platform::Process>> launch_app_server(
    const DesktopResources& resources, const ServerAddress& address,
    const std::filesystem::path& app_data_dir, const StartupLog& log, const std::string& secret) {
  return platform::spawn(server_launch_spec(resources, address, app_data_dir, log, secret));
}

ServerRelauncher app_server_relauncher(DesktopResources resources, ServerAddress address,
                                       std::filesystem::path app_data_dir, std::string secret) {
  // The lambda owns its values, so it can outlive the caller's arguments and be called repeatedly.
  return [resources = std::move(resources), address = std::move(address),
          app_data_dir = std::move(app_data_dir),
          secret = std::move(secret)]() -> Result<std::unique_ptr<platform::Process>> {
    // Append keeps the earlier output, including whatever the ended server wrote before its exit.
    auto log = open_startup_log(app_data_dir, StartupLogStart::append);
    if (!log) return std::unexpected(log.error());
    return platform::spawn(server_launch_spec(resources, address, app_data_dir, *log, secret));
  };
}

ServerState::ServerState(std::unique_ptr<platform::Process> process)
    : process_(std::move(process)) {}

// Blocks until the mutex is free. The exception count is stored because a guard may be created
// while another exception is already unwinding: entering at 1 and leaving at 1 is a normal exit,
// leaving at 2 is a failure.
ServerState::Guard::Guard(ServerState& state)
    : state_(&state), lock_(state.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

ServerState::Guard::~Guard() {
  if (!lock_.owns_lock()) return;  // moved from
  // Runs before lock_ is destroyed, so the flag is still written under the mutex.
  if (poison_ || std::uncaught_exceptions() > exceptions_at_entry_) state_->poisoned_ = true;
}

Result<std::optional<platform::ExitStatus>> ServerState::Guard::try_wait() {
  if (!state_->process_) return std::unexpected(std::string(kNoProcessText));
  return state_->process_->try_wait();
}

Result<void> ServerState::Guard::kill() {
  if (!state_->process_) return std::unexpected(std::string(kNoProcessText));
  return state_->process_->kill();
}

// Blocks with the mutex held, so other callers of lock() wait until the process ends; a caller
// that wants it gone calls kill() first.
Result<platform::ExitStatus> ServerState::Guard::wait() {
  if (!state_->process_) return std::unexpected(std::string(kNoProcessText));
  return state_->process_->wait();
}

Result<ServerState::Guard> ServerState::lock() {
  // The mutex is taken before poisoned_ is read. On the error path the guard's destructor releases
  // it; on success the lock moves out with the guard.
  Guard guard(*this);
  if (poisoned_) return std::unexpected(std::string(kPoisonedLockText));
  return guard;
}

}  // namespace mervo
