// The development build's entry (mervo-studio-dev): the same program with the engine's developer
// tools, its own app data folder and title, and, with --dev-server, the developer's own server
// instead of the bundled one.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/dev_server.h"
#include "app/run.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = mervo::parse_dev_options(args);
  if (!options) {
    fmt::print(stderr, "{}: {}\nTry '{} --help' for the options.\n", mervo::kDevProgramName,
               options.error().message, mervo::kDevProgramName);
    return mervo::kDevUsageStatus;
  }
  if (options->help) {
    fmt::print("{}", mervo::kDevUsage);
    return 0;
  }
  mervo::RunSettings settings;
  settings.identity = &mervo::config::kDevIdentity;
  settings.main_window = &mervo::config::kDevMainWindow;
  settings.dev_server = std::move(options->server);
  if (settings.dev_server)
    fmt::print(stderr, "{}: showing {} (every page of {} may call commands)\n",
               mervo::kDevProgramName, settings.dev_server->page_url, settings.dev_server->origin);
  std::fflush(stderr);
  return mervo::run_application(std::move(settings));
}
