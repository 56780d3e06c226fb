#include "app/run.h"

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

namespace mervo {
namespace {

constexpr size_t kConfigThreadStack = 8 * 1024 * 1024;
constexpr int kConfigFailureStatus = 101;

std::optional<AppConfiguration> build_configuration_on_own_thread() {
  std::optional<AppConfiguration> result;
  auto thread = platform::start_thread("config", kConfigThreadStack, [&result] {
    auto built = build_app_configuration();
    if (built) result = std::move(*built);
  });
  if (!thread) return std::nullopt;
  if (!thread->join()) return std::nullopt;
  return result;
}

}  // namespace

int run_application(RunSettings settings) {
  auto configuration = build_configuration_on_own_thread();
  if (!configuration) {
    platform::log_line("failed to build the Mervo Studio application configuration");
    return kConfigFailureStatus;
  }
  configuration->identity = *settings.identity;
  configuration->main_window = *settings.main_window;

  // Before any window: a later launch only brings the running instance's window to the front.
  // The lock is kept until the process ends.
  static InstanceClaim instance = claim_instance(configuration->identity.identifier);
  if (instance.role == InstanceClaim::Role::already_running) return 0;

  // Lives as long as the process: async commands keep pointers into it.
  static const CommandTable commands = build_command_table();

  // What the hooks below use; the process keeps it.
  static const std::optional<DevServer> dev_server = std::move(settings.dev_server);
  static void (*const on_window_thread_start)(platform::App&) = settings.on_window_thread_start;
  // Launched before the window and the web view start, handed over once the window exists.
  static std::optional<LaunchedServer> server;
  auto ran = platform::AppBuilder()
                 .prepare([](platform::App& app) -> Result<void> {
                   if (dev_server) return {};
                   auto launched = launch_app_server_early(app);
                   if (!launched) return std::unexpected(launched.error());
                   server = std::move(*launched);
                   return {};
                 })
                 .setup([](platform::App& app) {
                   if (on_window_thread_start) on_window_thread_start(app);
                   if (instance.lock) answer_later_launches(app, *instance.lock);
                   if (dev_server) return run_dev_startup_sequence(app, *dev_server);
                   return run_startup_sequence(app, std::move(*server));
                 })
                 .on_window_event(on_window_event)
                 .on_navigation(on_navigation)
                 .on_engine_crashed(on_engine_crashed)
                 .bridge(bridge::bridge_hooks(commands))
                 .run(configuration->identity, configuration->main_window);
  if (!ran) {
    platform::log_format("error while running Mervo Studio application: {}", ran.error());
    std::_Exit(kConfigFailureStatus);
  }
  return 0;
}

}  // namespace mervo
