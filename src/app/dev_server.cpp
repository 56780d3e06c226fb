/*
 * Turns the development build's command line into a DevServer and starts the window around that
 * server. Parsing splits one loopback http URL into an origin for the permission check, a page URL
 * for the window and a target for the readiness probe. The startup prepares the folders, registers
 * the origin and shows the splash page on the calling thread, then leaves the waiting to a
 * detached thread. That thread changes pages only by posting a task to the window thread.
 */
#include "app/dev_server.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/url.h"
#include "bridge/permissions.h"
#include "media/stale_media_files.h"
#include "platform/system_error.h"
#include "platform/thread.h"
#include "projects/app_data_folder.h"
#include "server/server_log.h"
#include "server/startup_pages.h"
#include "server/startup_worker.h"

namespace mervo {

const std::string_view kDevUsage =
    "Usage: mervo-studio-dev [--dev-server URL]\n"
    "\n"
    "The development build of Mervo Studio: the real shell (commands, events, file dialogs)\n"
    "with the engine's developer tools, and its own app data folder (com.mervo.studio.dev).\n"
    "\n"
    "Options:\n"
    "  --dev-server URL  show the page of your own development server instead of starting the\n"
    "                    bundled app server. URL is http:// on localhost, 127.0.0.1 or [::1],\n"
    "                    any port; its path is the page shown (/studio/video when it has none).\n"
    "                    The window shows the splash page until that page answers with 200;\n"
    "                    every page of that origin may call the shell's commands.\n"
    "  -h, --help        print this help and exit\n"
    "\n"
    "Example: mervo-studio-dev --dev-server http://localhost:3000\n";

Result<DevServer> dev_server_from_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url)
    return std::unexpected(
        Error(ErrorKind::invalid_argument,
              fmt::format("--dev-server \"{}\" is not a URL: {}", text, url.error().message)));
  if (url->scheme != "http")
    return std::unexpected(
        Error(ErrorKind::invalid_argument,
              fmt::format("--dev-server takes an http:// URL, not \"{}\"", text)));
  std::vector<std::string> ips;
  if (url->host == "localhost")
    ips = {"127.0.0.1", "::1"};
  else if (url->host == "127.0.0.1")
    ips = {"127.0.0.1"};
  else if (url->host == "[::1]")
    ips = {"::1"};
  else
    return std::unexpected(Error(
        ErrorKind::refused,
        fmt::format("--dev-server must be a loopback address (localhost, 127.0.0.1 or [::1]), "
                    "not \"{}\"",
                    text)));

  DevServer server;
  server.origin = origin_text(*url);
  std::string path = url->path == "/" ? std::string(kDevDefaultPagePath) : url->path;
  // Joined after the default path is chosen, so a URL ending in :3000/?a=1 shows
  // /studio/video?a=1.
  if (!url->query.empty()) path += "?" + url->query;
  server.page_url = server.origin + path;
  server.probe.ips = std::move(ips);
  // Without a port in the URL the probe uses 80, the default of http, the one scheme let through
  // above.
  server.probe.port = url->port.value_or(80);
  server.probe.host = server.origin.substr(server.origin.find("://") + 3);
  server.probe.path = std::move(path);
  return server;
}

Result<DevOptions> parse_dev_options(const std::vector<std::string>& args) {
  DevOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::optional<std::string> url;
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      // Parsing goes on after --help, so a wrong argument behind it still fails the whole command
      // line.
      continue;
    }
    if (arg == "--dev-server") {
      // A next argument that starts with a dash counts as a missing URL, so "--dev-server --help"
      // is an error.
      if (i + 1 >= args.size() || args[i + 1].starts_with("-"))
        return std::unexpected(
            Error(ErrorKind::invalid_argument,
                  "--dev-server needs a URL, e.g. --dev-server http://localhost:3000"));
      url = args[++i];
    } else if (arg.starts_with("--dev-server=")) {
      url = arg.substr(std::string_view("--dev-server=").size());
    } else if (arg.starts_with("-")) {
      return std::unexpected(
          Error(ErrorKind::invalid_argument, fmt::format("unknown option \"{}\"", arg)));
    } else {
      return std::unexpected(
          Error(ErrorKind::invalid_argument, fmt::format("unexpected argument \"{}\"", arg)));
    }
    // Only the two --dev-server spellings get this far, so url is set. The check comes before the
    // URL is read: a second one is reported as a repeat even when it is malformed.
    if (options.server)
      return std::unexpected(Error(ErrorKind::invalid_argument, "--dev-server is given twice"));
    auto server = dev_server_from_url(*url);
    if (!server) return std::unexpected(server.error());
    options.server = std::move(*server);
  }
  return options;
}

namespace {

// The waiter's body: the probe, then one task for the window thread.
void wait_for_dev_server(platform::App& app, const DevServer& server,
                         std::chrono::milliseconds timeout) {
  auto outcome = poll_until_ready(server.probe, timeout, {});
  if (outcome && outcome->ready) {
    // The task holds its own copy of the page URL, because the waiter's DevServer goes away with
    // its thread, perhaps before the window thread runs the task.
    auto posted =
        app.post_to_window_thread([&app, url = server.page_url] { open_studio_url(app, url); });
    if (!posted)
      fmt::print(stderr, "Failed to dispatch Studio after startup: {}\n", posted.error());
    std::fflush(stderr);
    return;
  }
  // Either the probe itself failed or it ended without a ready answer. Seconds are cut to whole
  // ones: a timeout of 1500 ms reads as 1s.
  const std::string failure =
      !outcome ? outcome.error().message
               : fmt::format("Development server did not answer {} with status 200 within {}s.{}",
                             server.page_url,
                             std::chrono::duration_cast<std::chrono::seconds>(timeout).count(),
                             outcome->last_response.empty()
                                 ? std::string()
                                 : fmt::format(" Last response: {}", outcome->last_response));
  fmt::print(stderr, "{}\n", failure);
  std::fflush(stderr);
  // Recorded before the error page is asked for, so the failure is kept even when the post fails.
  record_startup_failure(app, failure);
  auto posted = app.post_to_window_thread([&app] { show_startup_error_page(app); });
  if (!posted)
    fmt::print(stderr, "Failed to dispatch Studio startup error screen: {}\n", posted.error());
  std::fflush(stderr);
}

}  // namespace

Result<void> run_dev_startup_sequence(platform::App& app, const DevServer& server,
                                      std::chrono::milliseconds timeout) {
  auto app_data_dir = app.app_data_dir();
  if (!app_data_dir) return std::unexpected(app_data_dir.error());
  std::error_code ec;
  // Creates the app data folder as well when it is missing; folders that already exist are no
  // error.
  std::filesystem::create_directories(*app_data_dir / kProjectsFolder, ec);
  if (ec) return std::unexpected(platform::os_error(ec));
  remove_stale_media_files(*app_data_dir);

  // Pages of the developer's server, and of no other, may call commands.
  app.manage(std::make_shared<AppServerOrigin>(
      AppServerOrigin::development_server(server.origin, server.page_url)));

  if (auto shown = show_splash_page(app); !shown) return std::unexpected(shown.error());

  // Started last, once the origin is registered and the splash page is up. The lambda copies
  // server and timeout, since the thread outlives this call; app is held by reference and must
  // outlive the thread.
  auto thread = platform::start_thread(std::string(kStartupWorkerName), 0, [&app, server, timeout] {
    wait_for_dev_server(app, server, timeout);
  });
  if (!thread) return std::unexpected(thread.error());
  thread->detach();
  return {};
}

}  // namespace mervo
