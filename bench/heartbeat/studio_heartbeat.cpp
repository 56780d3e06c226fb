// The product as bench/run.sh measures it: the same assembly as src/app/main.cpp (configuration,
// single instance, app server, start-up sequence, command bridge), built from the product's
// libraries, plus the window thread's heartbeat (heartbeat.h) started by the setup hook when
// BENCH_HEARTBEAT_LOG names its log. The shipped executable has no such timer and reads no such
// variable; this one exists only in the build's bench/ folder.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/single_instance.h"
#include "app/startup.h"
#include "bridge/app_config_build.h"
#include "bridge/bridge_hooks.h"
#include "bridge/command_table.h"
#include "heartbeat.h"
#include "platform/shell.h"

int main() {
  auto configuration = mervo::build_app_configuration();
  if (!configuration) {
    std::fputs("failed to build the Mervo Studio application configuration\n", stderr);
    return 101;
  }
  static mervo::InstanceClaim instance = mervo::claim_instance(configuration->identity.identifier);
  if (instance.role == mervo::InstanceClaim::Role::already_running) return 0;
  static const mervo::CommandTable commands = mervo::build_command_table();
  static std::optional<mervo::LaunchedServer> server;
  auto ran = mervo::platform::AppBuilder()
                 .prepare([](mervo::platform::App& app) -> mervo::Result<void> {
                   auto launched = mervo::launch_app_server_early(app);
                   if (!launched) return std::unexpected(launched.error());
                   server = std::move(*launched);
                   return {};
                 })
                 .setup([](mervo::platform::App& app) {
                   if (const char* log = std::getenv("BENCH_HEARTBEAT_LOG"))
                     mervo::bench::Heartbeat::start(log);
                   if (instance.lock) mervo::answer_later_launches(app, *instance.lock);
                   return mervo::run_startup_sequence(app, std::move(*server));
                 })
                 .on_window_event(mervo::on_window_event)
                 .bridge(mervo::bridge::bridge_hooks(commands))
                 .run(configuration->identity, configuration->main_window);
  if (!ran) {
    fmt::print(stderr, "error while running Mervo Studio application: {}\n", ran.error());
    return 101;
  }
  return 0;
}
