// Reading a whole file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace mervo::platform {

// The bytes of the file at `path` (links followed). Errors are the system error text.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace mervo::platform
