// Environment variables the shell reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace mervo::platform {

// The variable that names the user's profile (home) folder: HOME here, USERPROFILE on Windows.
#ifdef _WIN32
inline constexpr std::string_view kUserProfileVariable = "USERPROFILE";
#else
inline constexpr std::string_view kUserProfileVariable = "HOME";
#endif

// The value of an environment variable as a path; nothing when it is unset or empty.
std::optional<std::filesystem::path> environment_path(std::string_view name);

}  // namespace mervo::platform
