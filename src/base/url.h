// A small URL parser for the shell's own needs: the startup page URLs, the Studio URL and the
// calling page's URL in the permission check.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mervo {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case; empty for URLs without an authority (data:, about:)
  std::optional<uint16_t> port;
  std::string path;      // for URLs without an authority: everything after "scheme:"
  std::string query;     // without "?"
  std::string fragment;  // without "#"
  bool has_authority = false;
  std::string text;  // the URL as given
};

// "scheme://host[:port]" of a parsed URL with an authority (the port left out when it is the
// scheme's default, as parse_url leaves it out); empty for URLs without one.
std::string origin_text(const Url& url);

// Parses an absolute URL. Errors are short English texts ("relative URL without a base", ...).
Result<Url> parse_url(std::string_view text);

}  // namespace mervo
