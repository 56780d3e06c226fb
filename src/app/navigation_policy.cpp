/*
 * Decides from plain values where a navigation may go and which page follows an engine crash. Both
 * decisions reduce addresses to a normalized web origin and compare that with the app server's,
 * while the shell's own pages are recognized by their full text. An address that does not parse
 * has no origin and so never matches the server. Only CrashBudget keeps state between calls.
 */
#include "app/navigation_policy.h"

#include <fmt/format.h>

#include <optional>

#include "base/url.h"
#include "server/startup_pages.h"

namespace mervo {
namespace {

using platform::NavigationDecision;
using platform::NavigationKind;

bool is_web_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https";
}

// "scheme://host:port" with the scheme's default port written out, so that both spellings of
// one origin compare equal.
std::optional<std::string> web_origin(const Url& url) {
  if (!is_web_scheme(url.scheme) || !url.has_authority || url.host.empty()) return std::nullopt;
  const uint16_t port = url.port.value_or(url.scheme == "http" ? 80 : 443);
  return fmt::format("{}://{}:{}", url.scheme, url.host, port);
}

std::optional<std::string> web_origin(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::nullopt;
  return web_origin(*url);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The engine may hand back the shell's data: URLs with more characters escaped than given.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape is decoded only when both hex digits are there: "%3C" gives 3 * 16 + 12 = 60,
    // which is "<", while a cut-off "%3" at the end is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_same_page(std::string_view url, const std::string& page) {
  return url == page || percent_decoded(url) == percent_decoded(page);
}

bool is_shell_page(std::string_view url) {
  return url == "about:blank" || url == "about:srcdoc" || is_same_page(url, kSplashPageUrl) ||
         is_same_page(url, kStartupErrorPageUrl);
}

}  // namespace

NavigationDecision decide_navigation(const platform::NavigationRequest& request,
                                     std::string_view app_server_origin) {
  auto url = parse_url(request.url);
  if (!url) return NavigationDecision::refuse;
  const bool web = is_web_scheme(url->scheme) && web_origin(*url).has_value();
  if (request.kind == NavigationKind::new_window)
    return web ? NavigationDecision::open_in_browser : NavigationDecision::refuse;
  // Tested before the web check, because the shell's about: and data: pages have no web origin and
  // would be refused there.
  if (is_shell_page(request.url)) return NavigationDecision::allow;
  if (!web) return NavigationDecision::refuse;
  auto server = web_origin(app_server_origin);
  if (server && web_origin(*url) == server) return NavigationDecision::allow;
  return NavigationDecision::open_in_browser;
}

// Drops restores that have left the window, then counts the rest. With deaths at 0, 10 and 20 s
// granted, one at 30 s is denied and not recorded; at 60 s the first has expired and a restore is
// granted again.
bool CrashBudget::take(Clock::time_point now) {
  while (!restores_.empty() && now - restores_.front() >= kRestoreWindow) restores_.pop_front();
  if (restores_.size() >= static_cast<size_t>(kMaxRestores)) return false;
  restores_.push_back(now);
  return true;
}

std::optional<std::string> page_after_crash(std::string_view shown_url,
                                            std::string_view app_server_origin,
                                            std::string_view app_server_page, bool within_budget) {
  if (!within_budget) {
    if (is_same_page(shown_url, kStartupErrorPageUrl)) return std::nullopt;
    return kStartupErrorPageUrl;
  }
  auto server = web_origin(app_server_origin);
  // The test of server matters: two missing origins compare equal, so without it about:blank would
  // lead to app_server_page while no server is known.
  if (server && web_origin(shown_url) == server) return std::string(app_server_page);
  if (is_same_page(shown_url, kStartupErrorPageUrl)) return kStartupErrorPageUrl;
  return kSplashPageUrl;
}

}  // namespace mervo
