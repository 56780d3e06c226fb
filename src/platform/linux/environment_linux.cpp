#include <glib.h>

#include <string>

#include "platform/environment.h"

namespace mervo::platform {

std::optional<std::filesystem::path> environment_path(std::string_view name) {
  const char* value = g_getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace mervo::platform
