// Bytes from the operating system's secure random source, for secrets: Linux getrandom(2)
// (which waits until the kernel's pool is ready), Windows BCryptGenRandom with the system's
// preferred generator.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "base/error.h"

namespace mervo::platform {

// Fills every byte of `into`, or fails with the system's error.
Result<void> fill_secure_random(std::span<uint8_t> into);

}  // namespace mervo::platform
