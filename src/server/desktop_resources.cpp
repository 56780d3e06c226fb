/*
 * Finds the folder that holds the app server's runtime and script. An ordered list of possible
 * roots is built from the resource folder and, when known, the executable's folder; each root is
 * then expanded to full paths, and the first one with both files present wins. Nothing is
 * remembered between calls, so each search reflects the disk at that moment.
 */
#include "server/desktop_resources.h"
#include "base/error.h"

#include <fmt/format.h>

#include <system_error>

#include "base/paths.h"
#include "platform/executable.h"
#include "platform/process.h"

namespace mervo {
namespace {

constexpr std::string_view kResourcesFolder = "desktop-resources";
constexpr std::string_view kUpFolder = "_up_";

DesktopResources resources_at(const std::filesystem::path& root) {
  const auto standalone = root / "standalone";
  return DesktopResources{
      .node = root / fmt::format("node{}", platform::kExeSuffix),
      .standalone_dir = standalone,
      .server_script = standalone / "server.js",
  };
}

// The error-code form of status() does not throw on a file system error, so an unreadable
// candidate counts as absent and the search moves on.
bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found &&
         status.type() != std::filesystem::file_type::none;
}

}  // namespace

std::vector<std::filesystem::path> desktop_resources_candidates(
    const std::filesystem::path& resource_dir,
    const std::optional<std::filesystem::path>& executable_dir) {
  // Without an executable folder this equals resource_dir, and the list then names two roots
  // twice; a repeat only costs another look.
  const auto alternative = executable_dir ? *executable_dir / "resources" : resource_dir;
  // A bare relative name such as "res" has no parent and stands in for it, which avoids an empty
  // path.
  const auto parent = resource_dir.has_parent_path() ? resource_dir.parent_path() : resource_dir;
  std::vector<std::filesystem::path> candidates{
      resource_dir / kResourcesFolder,
      alternative / kResourcesFolder,
      alternative / kUpFolder / kResourcesFolder,
      resource_dir / kUpFolder / kResourcesFolder,
      parent / kResourcesFolder,
  };
  if (executable_dir) {
    candidates.push_back(*executable_dir / kResourcesFolder);
    candidates.push_back(*executable_dir / kUpFolder / kResourcesFolder);
  }
  return candidates;
}

Result<DesktopResources> locate_desktop_resources(
    const std::filesystem::path& resource_dir,
    const std::optional<std::filesystem::path>& executable_dir) {
  for (const auto& root : desktop_resources_candidates(resource_dir, executable_dir)) {
    auto found = resources_at(root);
    // Both must come from the same root: a runtime in one candidate is not paired with a script in
    // another.
    if (entry_exists(found.node) && entry_exists(found.server_script)) return found;
  }
  // None passed: candidate 1 is tested once more and named in the error.
  const auto first = resources_at(resource_dir / kResourcesFolder);
  if (entry_exists(first.node) && entry_exists(first.server_script)) return first;
  return std::unexpected(fmt::format("Missing desktop resources: {} or {}",
                                     path_to_text(first.node), path_to_text(first.server_script)));
}

std::optional<std::filesystem::path> executable_dir() {
  auto exe = platform::executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

}  // namespace mervo
