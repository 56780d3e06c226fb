// The command that tells the page where the app data folder is.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/app.h"

namespace mervo {

// The folder that holds the user's projects, below the app data folder.
inline constexpr std::string_view kProjectsFolder = "projects";

// get_app_data_dir: creates the app data folder when missing and answers its absolute path.
Result<std::string> get_app_data_dir(platform::App& app);

}  // namespace mervo
