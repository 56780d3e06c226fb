// How Explorer is asked to show an item selected in its folder.
#pragma once

#include <filesystem>
#include <string>

namespace mervo::platform::windows {

// The whole command line: the program quoted, then /select,"<item>". A Windows path never holds
// a double quote, so the quotes always close around the whole path.
std::wstring explorer_select_command_line(const std::filesystem::path& explorer,
                                          const std::filesystem::path& item);

}  // namespace mervo::platform::windows
