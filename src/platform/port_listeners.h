// Processes that listen on a TCP port of the loopback address: found so that a stale app server
// left over from an earlier run can be ended before the shell gives up on its preferred port.
#pragma once

#include <cstdint>
#include <vector>

namespace mervo::platform {

// Ids of the processes of this user, other than this one, that hold a socket listening on
// exactly `port` of 127.0.0.1 or of all addresses (0.0.0.0, or :: and ::ffff:127.0.0.1 for
// IPv6 sockets). A socket that is only connected to the port is not a listener.
std::vector<int64_t> loopback_port_listeners(uint16_t port);

// Ends those processes by force and waits (a short while at most) until their listening sockets
// are gone. Every failure is ignored: a process that cannot be ended keeps the port.
// Never ends a live Mervo Studio's app server: a process that holds an instance lock
// (platform/single_instance.h), or whose parent or further ancestor holds one, is left alone.
// Windows: runs `cmd` with port_release_command_text(port) (platform/windows/command_line.h)
// instead.
void end_loopback_port_listeners(uint16_t port);

}  // namespace mervo::platform
