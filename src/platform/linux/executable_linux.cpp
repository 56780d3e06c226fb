/*
 * Finds the running program's path by reading the /proc/self/exe link; a failed read gives
 * nullopt.
 */
#include <system_error>

#include "platform/executable.h"

namespace mervo::platform {

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace mervo::platform
