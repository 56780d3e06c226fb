// Process entry: builds the configuration, assembles the application with its three hooks and
// runs it until the last window is gone.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "app/page_hooks.h"
#include "app/single_instance.h"
#include "app/startup.h"
#include "bridge/app_config_build.h"
#include "bridge/bridge_hooks.h"
#include "bridge/command_table.h"
#include "platform/log.h"
#include "platform/shell.h"
#include "platform/thread.h"

namespace {

constexpr size_t kConfigThreadStack = 8 * 1024 * 1024;
constexpr int kConfigFailureStatus = 101;

std::optional<mervo::AppConfiguration> build_configuration_on_own_thread() {
  std::optional<mervo::AppConfiguration> result;
  auto thread = mervo::platform::start_thread("config", kConfigThreadStack, [&result] {
    auto built = mervo::build_app_configuration();
    if (built) result = std::move(*built);
  });
  if (!thread) return std::nullopt;
  if (!thread->join()) return std::nullopt;
  return result;
}

}  // namespace

int main() {
  auto configuration = build_configuration_on_own_thread();
  if (!configuration) {
    mervo::platform::log_line("failed to build the Mervo Studio application configuration");
    return kConfigFailureStatus;
  }

  // Before any window: a later launch only brings the running instance's window to the front.
  // The lock is kept until the process ends.
  static mervo::InstanceClaim instance = mervo::claim_instance(configuration->identity.identifier);
  if (instance.role == mervo::InstanceClaim::Role::already_running) return 0;

  // Lives as long as the process: async commands keep pointers into it.
  static const mervo::CommandTable commands = mervo::build_command_table();

  // Launched before the window and the web view start, handed over once the window exists.
  static std::optional<mervo::LaunchedServer> server;
  auto ran = mervo::platform::AppBuilder()
                 .prepare([](mervo::platform::App& app) -> mervo::Result<void> {
                   auto launched = mervo::launch_app_server_early(app);
                   if (!launched) return std::unexpected(launched.error());
                   server = std::move(*launched);
                   return {};
                 })
                 .setup([](mervo::platform::App& app) {
                   if (instance.lock) mervo::answer_later_launches(app, *instance.lock);
                   return mervo::run_startup_sequence(app, std::move(*server));
                 })
                 .on_window_event(mervo::on_window_event)
                 .on_navigation(mervo::on_navigation)
                 .on_engine_crashed(mervo::on_engine_crashed)
                 .bridge(mervo::bridge::bridge_hooks(commands))
                 .run(configuration->identity, configuration->main_window);
  if (!ran) {
    mervo::platform::log_format("error while running Mervo Studio application: {}", ran.error());
    std::_Exit(kConfigFailureStatus);
  }
  return 0;
}
