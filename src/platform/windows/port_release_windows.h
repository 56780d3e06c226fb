// The port release on Windows as a command: the system folder's cmd.exe, "/C" and the port
// release command text. Kept apart from running it, so that its exact command line is tested
// where the command itself cannot run (Wine's netstat lists no listeners).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mervo::platform::windows {

struct ReleaseCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};

ReleaseCommand port_release_command(const std::filesystem::path& system_folder, uint16_t port);

}  // namespace mervo::platform::windows
