// Waits until the app server answers the Studio page with status 200, while watching that its
// process is still alive; gives up after a time-out and then ends the process.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/port_choice.h"
#include "server/server_process.h"

namespace mervo {

// How long the startup worker waits for the app server.
inline constexpr std::chrono::milliseconds kServerReadyTimeout = std::chrono::seconds(180);
inline constexpr std::chrono::milliseconds kProbeConnectTimeout{250};
inline constexpr std::chrono::milliseconds kProbeRetrySleep{250};
inline constexpr size_t kProbeReadBuffer = 8192;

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

}  // namespace mervo
