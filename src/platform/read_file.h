// Reading a whole file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace mervo::platform {

// The bytes of the file at `path` (links followed). Errors are the system error text.
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace mervo::platform
