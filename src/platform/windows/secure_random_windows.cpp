#include <windows.h>
// bcrypt.h needs windows.h first.
#include <bcrypt.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "platform/secure_random.h"
#include "platform/windows/windows_text.h"

namespace mervo::platform {

Result<void> fill_secure_random(std::span<uint8_t> into) {
  size_t done = 0;
  while (done < into.size()) {
    const ULONG chunk =
        static_cast<ULONG>(std::min<size_t>(into.size() - done, std::numeric_limits<ULONG>::max()));
    const NTSTATUS status =
        BCryptGenRandom(nullptr, into.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // It fails only when the system cannot give random bytes at all; its NTSTATUS has no Win32
    // message of its own.
    if (status < 0)
      return std::unexpected(windows::win32_error(ERROR_GEN_FAILURE)
                                 .prefixed(fmt::format("BCryptGenRandom: status 0x{:08X}: ",
                                                       static_cast<uint32_t>(status))));
    done += chunk;
  }
  return {};
}

}  // namespace mervo::platform
