// The desktop's file manager: showing an item selected in its folder, opening a folder.
//
// Both return once the request is handed over; they do not wait for the file manager window.
// Only absolute paths of things that exist are accepted, so nothing handed on can be taken as
// an option, a URL or a program to run.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace mervo::platform {

// Shows `item` selected in its folder. Errors are the system error text.
std::expected<void, std::string> show_item_in_file_manager(const std::filesystem::path& item);

// Opens the folder `folder`. Errors are the system error text.
std::expected<void, std::string> open_folder_in_file_manager(const std::filesystem::path& folder);

}  // namespace mervo::platform
