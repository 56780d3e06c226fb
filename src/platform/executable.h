// The running program's own executable file.
#pragma once

#include <filesystem>
#include <optional>

namespace mervo::platform {

// The absolute path of the running executable, or nothing when the system cannot tell.
std::optional<std::filesystem::path> executable_path();

}  // namespace mervo::platform
