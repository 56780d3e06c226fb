// Processes that listen on a TCP port of the loopback address: found so that a stale app server
// left over from an earlier run can be ended before the shell gives up on its preferred port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace mervo::platform {

// Ids of the processes of this user, other than this one, that hold a socket listening on
// exactly `port` of 127.0.0.1 or of all addresses (0.0.0.0, or :: and ::ffff:127.0.0.1 for
// IPv6 sockets). A socket that is only connected to the port is not a listener.
std::vector<int64_t> loopback_port_listeners(uint16_t port);

// Ends stale listeners among those processes by force and waits (a short while at most) until
// their listening sockets are gone. Every failure is ignored: a process that cannot be ended
// keeps the port.
// Linux: every such process, but never a live Mervo Studio's app server: a process that holds an
// instance lock (platform/single_instance.h), or whose parent or further ancestor holds one, is
// left alone (`server_runtime` is not looked at).
// Windows: only a process whose program is `server_runtime` (this installation's bundled
// node.exe: an app server an earlier run left behind), never another program; what it found and
// what it did goes to the log.
void end_loopback_port_listeners(uint16_t port, const std::filesystem::path& server_runtime);

}  // namespace mervo::platform
