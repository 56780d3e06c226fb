// The application configuration as the shell uses it at run time, built once at process start
// from the fixed constants.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/app_config.h"

namespace mervo {

// Where a command may be called from: one entry for local pages, one for the remote pattern.
struct CallSite {
  std::string window;
  bool local;                      // local pages
  std::string remote_url_pattern;  // empty for the local entry
};

struct AppConfiguration {
  config::Identity identity;
  config::WindowSettings main_window;
  // Every allowed command and the places it may be called from.
  std::map<std::string, std::vector<CallSite>, std::less<>> resolved_permissions;
};

// Builds and checks the configuration (21 distinct command names, a parsable pattern).
Result<AppConfiguration> build_app_configuration();

}  // namespace mervo
