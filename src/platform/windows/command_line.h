// Command lines of the Windows back-end as text: the quoting of a program's arguments. Plain
// text work, so it is built and tested on every platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mervo::platform {

// A Windows process command line from a program name and its arguments by the standard argument
// quoting, which a program's C run-time (and CommandLineToArgvW) splits back into exactly these
// arguments: the program name in double quotes, each argument after a space, an argument that
// is empty or holds a space or a tab enclosed in double quotes, each double quote inside an
// argument preceded by a backslash, and the backslashes right before a double quote (the
// closing one included) doubled.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace mervo::platform
