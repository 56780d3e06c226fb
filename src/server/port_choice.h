// The port of the app server: 43175 when it can be had (the page's browser storage belongs to the
// origin http://127.0.0.1:<port>), otherwise one the system picks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mervo {

inline constexpr uint16_t kPreferredPort = 43175;

// 127.0.0.1 and the chosen port.
struct ServerAddress {
  std::string ip = "127.0.0.1";
  uint16_t port = 0;
  // "127.0.0.1:43175"
  std::string text() const;
  bool operator==(const ServerAddress&) const = default;
};

struct PortChoiceOptions {
  uint16_t preferred_port = kPreferredPort;
  int attempts = 25;
  // The release runs once, after this many failed attempts.
  int release_after_failures = 5;
  std::chrono::milliseconds retry_sleep{250};
  // This installation's app server runtime (desktop resources' node): on Windows the release ends
  // only a listener that runs it.
  std::filesystem::path server_runtime;
  // Ends stale listeners on the preferred port; its outcome is ignored. Default: release_port
  // with server_runtime.
  std::function<void(uint16_t)> release_port;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Tries the preferred port `attempts` times with a sleep after each failure, running the port
// release after the fifth failure; then warns on standard error, tries the preferred port once
// more and falls back to a port the system picks. The listener that proved the port is closed
// before this returns. Fails only when not even a system-chosen port can be bound, or the bound
// address cannot be read (the system error text).
Result<ServerAddress> choose_server_port(PortChoiceOptions options = {});

// The port release of this platform (platform/port_listeners.h: Linux ends this user's processes
// listening on exactly 127.0.0.1:<port> or all addresses at <port>; Windows only those that run
// `server_runtime`).
void release_port(uint16_t port, const std::filesystem::path& server_runtime);

}  // namespace mervo
