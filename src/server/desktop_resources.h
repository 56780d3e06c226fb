// Where the app server's runtime and script are installed: the folder desktop-resources, looked
// for in several places around the program.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace mervo {

struct DesktopResources {
  std::filesystem::path node;            // root/node (node.exe on Windows)
  std::filesystem::path standalone_dir;  // root/standalone, the app server's working folder
  std::filesystem::path server_script;   // root/standalone/server.js
};

// The candidate roots in the order they are tried. `executable_dir` is the folder of the running
// executable, when known.
std::vector<std::filesystem::path> desktop_resources_candidates(
    const std::filesystem::path& resource_dir,
    const std::optional<std::filesystem::path>& executable_dir);

// The first candidate that holds both the runtime and the server script (any kind of entry
// counts, links followed; an entry whose information cannot be read counts as missing).
// Otherwise "Missing desktop resources: {node} or {server.js}" with the paths under the
// resource folder's own desktop-resources.
Result<DesktopResources> locate_desktop_resources(
    const std::filesystem::path& resource_dir,
    const std::optional<std::filesystem::path>& executable_dir);

// The folder of the running executable: absent when its path is unknown or has no parent.
std::optional<std::filesystem::path> executable_dir();

}  // namespace mervo
