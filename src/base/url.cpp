/*
 * Splits an absolute URL by cutting pieces off a shrinking view: the scheme, the fragment, then
 * either a plain path or the host, port, query and path. The origin text is put together from the
 * parsed parts, so differences in letter case or a written-out http or https default port do not
 * show in it. Percent escapes are not decoded.
 */
#include "base/url.h"
#include "base/error.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace mervo {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 0x7F can be as plain char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool forbidden_host_char(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '#' || c == '/' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' ||
         c == '^' || c == '|' || c == '%' || static_cast<unsigned char>(c) < 0x20;
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  Url url;
  url.text = std::string(text);
  if (text.empty()) return std::unexpected("relative URL without a base");
  for (char c : text) {
    // A tab passes here but still fails in the scheme or in a host without brackets.
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
      return std::unexpected("invalid control character in URL");
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(text[0])))
    return std::unexpected("relative URL without a base");
  for (size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
      return std::unexpected("relative URL without a base");
  }
  url.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  // Fragment and query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    // Cut before the query, so a "?" after the "#" stays in the fragment.
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const bool authority = rest.starts_with("//") || (special(url.scheme) && url.scheme != "file");
  if (!authority) {
    // data:, about:, mailto: and other URLs without a host keep their whole body as path.
    if (size_t q = rest.find('?'); q != std::string_view::npos && url.scheme != "data") {
      url.query = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
    url.path = std::string(rest);
    return url;
  }
  url.has_authority = true;
  while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);
  size_t end = rest.find_first_of("/?\\");
  std::string_view auth = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // User information is dropped. The last "@" counts, so "a@b@host" yields "host".
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  std::string_view host = auth;
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
    // The brackets stay in the host, and the colons inside them are not taken for the port's:
    // "[::1]:8080" leaves ":8080" in `auth`.
    host = auth.substr(0, close + 1);
    auth = auth.substr(close + 1);
    if (!auth.empty() && auth[0] != ':') return std::unexpected("invalid port number");
  } else {
    size_t pc = auth.find(':');
    host = auth.substr(0, pc);
    auth = pc == std::string_view::npos ? std::string_view() : auth.substr(pc);
    for (char c : host)
      if (forbidden_host_char(c)) return std::unexpected("invalid domain character");
  }
  if (host.empty() && url.scheme != "file") return std::unexpected("empty host");
  url.host = lower(host);
  if (!auth.empty()) {
    std::string_view digits = auth.substr(1);
    // A colon with nothing after it counts as no port.
    if (!digits.empty()) {
      unsigned value = 0;
      // The digits must be used up to the end, so "80a" and "+80" fail; a number too large for
      // `value` is reported through `ec`.
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec != std::errc() || p != digits.data() + digits.size() || value > 65535)
        return std::unexpected("invalid port number");
      if (!((url.scheme == "http" && value == 80) || (url.scheme == "https" && value == 443)))
        url.port = static_cast<uint16_t>(value);
    }
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  url.path = rest.empty() ? "/" : std::string(rest);
  // The query is already cut off, so its backslashes stay as written.
  std::replace(url.path.begin(), url.path.end(), '\\', '/');
  return url;
}

std::string origin_text(const Url& url) {
  // All URLs without an authority share this empty text, so it does not tell them apart.
  if (!url.has_authority) return "";
  std::string out = url.scheme + "://" + url.host;
  if (url.port) out += ":" + std::to_string(*url.port);
  return out;
}

}  // namespace mervo
