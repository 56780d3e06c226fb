// Showing files in the desktop's file manager: an export selected in its folder, a folder, the
// Downloads folder.
#pragma once

#include <expected>
#include <string>

#include "main/command_table.h"
#include "platform/app.h"

namespace mervo {

// Shows an existing file selected in its folder, or opens an existing folder (links followed).
// A path that does not exist starts nothing and fails with the system's file-not-found text.
std::expected<Null, std::string> reveal_in_explorer(std::string path);

// Creates the Downloads folder when missing and opens it.
std::expected<Null, std::string> open_downloads_folder(platform::App& app);

}  // namespace mervo
