// Waits until the app server answers the Studio page with status 200, while watching that its
// process is still alive; gives up after a time-out and then ends the process. The same probe
// waits for a development server (a page of any loopback address, no process of ours).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/port_choice.h"
#include "server/server_process.h"

namespace mervo {

// How long the startup worker waits for the app server.
inline constexpr std::chrono::milliseconds kServerReadyTimeout = std::chrono::seconds(180);
inline constexpr std::chrono::milliseconds kProbeConnectTimeout{250};
inline constexpr std::chrono::milliseconds kProbeRetrySleep{250};
inline constexpr size_t kProbeReadBuffer = 8192;

// Where the probe asks: the addresses tried in turn in each round (numeric IPv4 or IPv6), the
// port, the Host header and the path with its query.
struct ProbeTarget {
  std::vector<std::string> ips;
  uint16_t port = 0;
  std::string host;
  std::string path;
};

// The app server's Studio page: 127.0.0.1:<port>, /studio/video.
ProbeTarget studio_probe_target(const ServerAddress& address);

// "GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n"
std::string readiness_request(const ProbeTarget& target);
// "GET /studio/video HTTP/1.1\r\nHost: {address}\r\nConnection: close\r\n\r\n"
std::string readiness_request(const ServerAddress& address);

// Whether an answer's first line says the page is ready: its second whitespace-separated field
// is exactly "200".
bool is_ready_status_line(std::string_view line);

// Polls the server at `address` until its first answer line carries status 200, at most for
// `timeout`. Errors are the texts the startup worker records:
//   "Failed to lock bundled app server: {}"
//   "Bundled app server was stopped during startup"
//   "Bundled app server exited before it became ready: {exit status}"
//   "Bundled app server did not become ready within {N}s.{ Last response: ...}"
// or a system error text. On the time-out the process is taken out of `state`, ended and reaped.
Result<void> wait_until_server_ready(ServerState& state, const ServerAddress& address,
                                     std::chrono::milliseconds timeout);

// How a wait that no error ended came out: ready, or not within the time, with the last answer
// ("HTTP response: ..." or "Readiness request failed: ..."; empty when nothing answered).
struct ProbeOutcome {
  bool ready = false;
  std::string last_response;
};

// The probe's loop: before each round `check` runs, and its error ends the wait; then each
// address of `target` is asked in turn until one answers. Rounds are kProbeRetrySleep apart.
Result<ProbeOutcome> poll_until_ready(const ProbeTarget& target, std::chrono::milliseconds timeout,
                                      const std::function<Result<void>()>& check);

}  // namespace mervo
