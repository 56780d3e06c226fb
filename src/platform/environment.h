// Environment variables the shell reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/conventions.h"

namespace mervo::platform {

// The value of an environment variable as a path; nothing when it is unset or empty.
std::optional<std::filesystem::path> environment_path(std::string_view name);

}  // namespace mervo::platform
