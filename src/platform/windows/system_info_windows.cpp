/*
 * Counts the processors this process may run on, from its affinity mask; a failed query gives no
 * value.
 */
#include <windows.h>

#include <bit>

#include "platform/system_info.h"

namespace mervo::platform {

std::optional<unsigned> available_processors() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask))
    return std::nullopt;
  // One set bit per processor: mask 0b1011 gives 3.
  const int count = std::popcount(static_cast<unsigned long long>(process_mask));
  if (count <= 0) return std::nullopt;
  return static_cast<unsigned>(count);
}

}  // namespace mervo::platform
