/*
 * Decides whether a command call may run, from the calling frame's origin, the command's name, the
 * window and the page. check_permission applies these tests in that order and reports the first
 * that fails. A page passes as local by its scheme, or as remote when the AppServerOrigin given
 * admits it. For the app's own server that means both the exact origin and the granted pattern;
 * for a development server the origin alone is enough.
 */
#include "bridge/permissions.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/url.h"
#include "config/app_config.h"

namespace mervo {
namespace {

// The grant's pattern "http://127.0.0.1:*/studio/video", taken apart once.
struct StudioPattern {
  std::string scheme;
  std::string host;
  std::string path;
};

StudioPattern studio_pattern() {
  std::string_view p = config::kStudioGrant.remote_url_pattern;
  StudioPattern out;
  size_t colon = p.find("://");
  out.scheme = std::string(p.substr(0, colon));
  std::string_view rest = p.substr(colon + 3);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  out.host = std::string(authority.substr(0, authority.find(':')));
  out.path = std::string(rest.substr(slash));
  return out;
}

}  // namespace

// The port is not compared, so a match alone does not tie the page to one server; admits adds that
// by comparing origins.
bool matches_studio_pattern(std::string_view text) {
  static const StudioPattern pattern = studio_pattern();
  auto url = parse_url(text);
  if (!url || !url->has_authority) return false;
  return url->scheme == pattern.scheme && url->host == pattern.host && url->path == pattern.path;
}

AppServerOrigin::AppServerOrigin(uint16_t port)
    : AppServerOrigin(fmt::format("http://127.0.0.1:{}", port),
                      fmt::format("http://127.0.0.1:{}/studio/video", port), Pages::studio_page) {}

AppServerOrigin AppServerOrigin::development_server(std::string origin, std::string page_url) {
  return AppServerOrigin(std::move(origin), std::move(page_url), Pages::any_page);
}

bool AppServerOrigin::admits(std::string_view text) const {
  auto url = parse_url(text);
  if (!url || origin_text(*url) != origin_) return false;
  return pages_ == Pages::any_page || matches_studio_pattern(text);
}

bool is_local_page(std::string_view text) {
  auto url = parse_url(text);
  return url && url->scheme == config::kLocalPageScheme;
}

std::string origin_of(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  size_t end = url.find_first_of("/?#", sep + 3);
  return std::string(url.substr(0, end));
}

// The empty origin is refused explicitly because it would otherwise equal the empty result of
// origin_of for a document URL without "://". A null `server` leaves only local pages.
std::expected<void, PermissionError> check_permission(std::string_view command,
                                                      const Caller& caller,
                                                      const AppServerOrigin* server) {
  // A frame of another origin inside the page may not speak for the page.
  if (caller.origin.empty() || caller.origin != origin_of(caller.document_url))
    return std::unexpected(
        PermissionError{Refusal::origin_not_accepted,
                        fmt::format("Command calls from origin \"{}\" are not accepted",
                                    caller.origin.empty() ? "(none)" : caller.origin)});
  const auto& commands = config::kDesktopCommands;
  if (std::find(commands.begin(), commands.end(), command) == commands.end())
    return std::unexpected(
        PermissionError{Refusal::unknown_command, fmt::format("Command {} not found", command)});
  // The window must match for local and remote pages alike.
  const bool window_ok = caller.window_label == config::kStudioGrant.window;
  const bool page_ok = (config::kStudioGrant.local_pages && is_local_page(caller.document_url)) ||
                       (server != nullptr && server->admits(caller.document_url));
  if (!window_ok || !page_ok) {
    // Used only in the error text, to show the rule that admits applied: any page of a development
    // server, or the granted pattern.
    const std::string remote =
        server != nullptr && server->pages() == AppServerOrigin::Pages::any_page
            ? server->origin() + "/*"
            : std::string(config::kStudioGrant.remote_url_pattern);
    return std::unexpected(PermissionError{
        Refusal::caller_not_allowed,
        fmt::format("{} not allowed on window \"{}\", URL: {}, allowed on: [windows: \"{}\", URL: "
                    "local], [windows: \"{}\", URL: {}], referenced by permission {}",
                    command, caller.window_label, caller.document_url, config::kStudioGrant.window,
                    config::kStudioGrant.window, remote, config::kDesktopCommandsPermission)});
  }
  return {};
}

}  // namespace mervo
