/*
 * Reads and changes the process environment through GLib, copying each name first because a
 * string_view need not end in a null byte.
 */
#include <glib.h>

#include <string>

#include "platform/environment.h"

namespace mervo::platform {

std::optional<std::filesystem::path> environment_path(std::string_view name) {
  const char* value = g_getenv(std::string(name).c_str());
  // An empty value counts as unset here, whereas environment_value returns it as an empty string.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::string> environment_value(std::string_view name) {
  const char* value = g_getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_environment(std::string_view name, std::optional<std::string_view> value) {
  if (value)
    g_setenv(std::string(name).c_str(), std::string(*value).c_str(), TRUE);
  else
    g_unsetenv(std::string(name).c_str());
}

}  // namespace mervo::platform
