// Environment variables the shell reads (and, for its tests, sets).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/conventions.h"

namespace mervo::platform {

// The value of an environment variable as a path; nothing when it is unset or empty.
std::optional<std::filesystem::path> environment_path(std::string_view name);

// The value of an environment variable as UTF-8 text ("" when set and empty); nothing when unset.
std::optional<std::string> environment_value(std::string_view name);

// Sets an environment variable of this process (the children it starts afterwards inherit it),
// or removes it when `value` is nothing.
void set_environment(std::string_view name, std::optional<std::string_view> value);

}  // namespace mervo::platform
