// The desktop's file manager: showing an item selected in its folder, opening a folder.
//
// Both start the request and return at once; the window thread is never held while the file
// manager takes its time. `done` runs later on the window thread (never inside the call), once
// the request has ended: the file manager took it, or the fallback opener was started, or it
// failed with the system error text. Neither waits for the file manager's window.
// Only absolute paths of things that exist are accepted, so nothing handed on can be taken as
// an option, a URL or a program to run. Window thread only.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"

namespace mervo::platform {

using FileManagerDone = std::function<void(Result<void>)>;

// Shows `item` selected in its folder.
void show_item_in_file_manager(const std::filesystem::path& item, FileManagerDone done);

// Opens the folder `folder`.
void open_folder_in_file_manager(const std::filesystem::path& folder, FileManagerDone done);

}  // namespace mervo::platform
