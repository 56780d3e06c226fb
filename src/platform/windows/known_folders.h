// The user's known folders, from the shell's known-folder ids.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace mervo::platform::windows {

// FOLDERID_RoamingAppData: where the app data folder lives.
Result<std::filesystem::path> roaming_app_data_folder();
// FOLDERID_LocalAppData: where the web view's data folder lives (never roamed to other
// machines, as the engine's profile must not be).
Result<std::filesystem::path> local_app_data_folder();
// FOLDERID_Downloads: the user's Downloads folder as the system knows it.
Result<std::filesystem::path> known_downloads_folder();

}  // namespace mervo::platform::windows
