// The user's browser on Linux: the desktop's default handler for the URL's scheme (its
// x-scheme-handler/http(s) entry), started through GIO.
#include <gio/gio.h>

#include <fmt/format.h>

#include "platform/navigation.h"
#include "platform/navigation_enactment.h"

namespace mervo::platform {

Result<void> open_in_browser(const std::string& url) {
  if (auto allowed = check_browser_url(url); !allowed) return allowed;
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    Error failed(
        fmt::format("Could not open the browser: {}", error ? error->message : "unknown error"));
    if (error) g_error_free(error);
    return std::unexpected(std::move(failed));
  }
  return {};
}

}  // namespace mervo::platform
