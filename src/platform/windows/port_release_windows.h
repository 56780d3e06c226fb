// The port release on Windows: which listener it may end. Only an app server that an earlier
// run of this installation left behind: a process whose program is this installation's bundled
// node.exe. Kept apart from the TCP tables (which Wine's do not name the owning processes of),
// so that the check on a process's program is tested under Wine too.
#pragma once

#include <cstdint>
#include <filesystem>

namespace mervo::platform::windows {

// The program file process `pid` runs (its full Win32 path); empty when it cannot be read.
std::filesystem::path process_program(int64_t pid);

// Whether process `pid` runs the program file `server_runtime` (the same file, under any
// spelling of its path).
bool runs_server_runtime(int64_t pid, const std::filesystem::path& server_runtime);

}  // namespace mervo::platform::windows
