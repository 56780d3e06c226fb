// The user's browser on Linux: the desktop's default handler for the URL's scheme (its
// x-scheme-handler/http(s) entry), started through GIO.
#include <gio/gio.h>

#include <fmt/format.h>

#include "base/url.h"
#include "platform/navigation.h"

namespace mervo::platform {

Result<void> open_in_browser(const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
    return std::unexpected(
        Error(ErrorKind::refused, "Only http and https addresses open in the browser"));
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
