// The development build (mervo-studio-dev): its command line and the developer's own server.
//
//   mervo-studio-dev --dev-server http://localhost:3000
//
// runs the real shell (bridge, commands, events, its own app data folder com.mervo.studio.dev)
// around a page of a server the developer runs with hot reload, instead of the bundled app
// server. Only loopback servers are accepted: localhost, 127.0.0.1 and [::1], any port, over
// http. The shipped program has none of this: it reads no command line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/app.h"
#include "server/readiness_probe.h"

namespace mervo {

inline constexpr std::string_view kDevProgramName = "mervo-studio-dev";
// The page shown when the URL names no path of its own.
inline constexpr std::string_view kDevDefaultPagePath = "/studio/video";
// What a wrong command line exits with.
inline constexpr int kDevUsageStatus = 2;

// What --help prints.
extern const std::string_view kDevUsage;

struct DevServer {
  // "http://localhost:3000": any page of this origin may call commands.
  std::string origin;
  // The page the window shows: the URL's path and query, or /studio/video when it has none.
  std::string page_url;
  // The loopback addresses the readiness probe asks for that page.
  ProbeTarget probe;
};

// Reads the URL given to --dev-server. Errors (the text after "mervo-studio-dev: "):
//   "--dev-server \"{}\" is not a URL: {parser's error}"
//   "--dev-server takes an http:// URL, not \"{}\""
//   "--dev-server must be a loopback address (localhost, 127.0.0.1 or [::1]), not \"{}\""
Result<DevServer> dev_server_from_url(std::string_view text);

struct DevOptions {
  bool help = false;
  // Without --dev-server the development build runs the bundled app server, as the shipped
  // program does.
  std::optional<DevServer> server;
};

// Reads the arguments after the program name: --help (-h), --dev-server URL or
// --dev-server=URL, given once. Errors: an unknown option or a stray argument, a missing URL, a
// second --dev-server, and the URL's own errors above.
Result<DevOptions> parse_dev_options(const std::vector<std::string>& args);

// The development build's startup with a developer's server, once on the window thread: the app
// data folder and its projects folder, the server's origin registered for the permission check,
// the splash page, and a waiter thread that probes the page (at most `timeout`) and then shows it,
// or records the failure in server.log (and on standard error) and shows the startup error page.
// No app server is chosen a port for, started or supervised.
Result<void> run_dev_startup_sequence(platform::App& app, const DevServer& server,
                                      std::chrono::milliseconds timeout = kServerReadyTimeout);

}  // namespace mervo
