/*
 * Builds the configuration from the fixed constants, giving each listed command the same two call
 * sites, and fails on a pattern that does not parse or a repeated command.
 */
#include "bridge/app_config_build.h"
#include "base/error.h"

#include <fmt/format.h>

#include "base/url.h"

namespace mervo {

Result<AppConfiguration> build_app_configuration() {
  AppConfiguration c{config::kIdentity, config::kMainWindow, {}};
  const auto& grant = config::kStudioGrant;
  std::string pattern(grant.remote_url_pattern);
  // The port wildcard aside, the pattern must be a URL.
  std::string probe = pattern;
  // Only the probe has its first :* turned into :1; the call sites below get the pattern with its
  // wildcard.
  if (auto star = probe.find(":*"); star != std::string::npos) probe.replace(star, 2, ":1");
  if (auto parsed = parse_url(probe); !parsed)
    return std::unexpected(
        fmt::format("invalid remote URL pattern {}: {}", pattern, parsed.error()));
  for (std::string_view command : config::kDesktopCommands) {
    // try_emplace leaves an existing entry alone, which is how a repeated name shows.
    auto [it, inserted] = c.resolved_permissions.try_emplace(std::string(command));
    if (!inserted) return std::unexpected(fmt::format("command {} listed twice", command));
    it->second.push_back(CallSite{std::string(grant.window), true, ""});
    it->second.push_back(CallSite{std::string(grant.window), false, pattern});
  }
  return c;
}

}  // namespace mervo
