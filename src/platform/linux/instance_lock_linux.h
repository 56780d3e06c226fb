// What the Linux platform layer knows about instance locks beyond single_instance.h: whether a
// process holds one, so that the port release never ends a live Mervo Studio's app server.
#pragma once

#include <cstdint>

namespace mervo::platform {

// Whether process `pid` holds a flock() on an instance lock file (of any app data folder) that
// it has open. Reads /proc/locks and /proc/<pid>/fd; false when they cannot be read.
bool holds_instance_lock(int64_t pid);

}  // namespace mervo::platform
