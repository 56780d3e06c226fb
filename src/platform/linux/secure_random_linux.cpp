/*
 * Fills a buffer from the kernel's random generator, looping until it is full.
 */
#include <sys/random.h>

#include <cerrno>

#include "platform/secure_random.h"
#include "platform/system_error.h"

namespace mervo::platform {

Result<void> fill_secure_random(std::span<uint8_t> into) {
  size_t done = 0;
  while (done < into.size()) {
    const ssize_t got = ::getrandom(into.data() + done, into.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(last_os_error_code()));
    }
    // getrandom() may deliver less than asked for large requests, so the next call continues after
    // these bytes.
    done += static_cast<size_t>(got);
  }
  return {};
}

}  // namespace mervo::platform
