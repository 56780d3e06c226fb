// Request decoding of the command bridge: what a page's call to the shell's URI scheme carries
// (the request URL and the body bytes), turned into the command name, the JSON text of the
// argument object and the raw bytes sent beside it. Written once for every back-end; a back-end
// only hands over the URL and the body it read.
//
// Two body layouts, chosen by the URL's query:
//   "?args=N"            the first N bytes of the body are the JSON argument object, the rest are
//                        the raw bytes of byte-array arguments;
//   "?json=<escaped>"    the JSON argument object is in the URL (percent-escaped) and the whole
//                        body is raw bytes (the page's way for one byte array);
//   no query             the whole body is the JSON argument object.
// Every length a request declares is checked against the body's real size before anything is
// allocated for it; the body itself is never copied whole.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bridge/byte_chain.h"

namespace mervo::bridge {

// Error texts the page receives.
inline constexpr std::string_view kInvalidCommandNameText = "The command name is not valid";
inline constexpr std::string_view kInvalidArgumentsText = "The call's arguments are not valid";
inline constexpr std::string_view kUnreadableDataText = "The call's data could not be read";

// The parts of a request URL "scheme://authority/path?query#fragment" that decoding uses.
struct RequestUrlParts {
  std::string_view path;   // without the leading "/"
  std::string_view query;  // without "?", without the fragment
};
RequestUrlParts split_request_url(std::string_view url);

// "%XX" escapes decoded; nothing else is changed ("+" stays "+"). Fails on a broken escape and
// on an escaped NUL.
Result<std::string> percent_decode(std::string_view text);

// The command named by the URL's path: the path without its leading "/", percent-decoded.
// kInvalidCommandNameText when it cannot be decoded.
Result<std::string> decode_command_name(std::string_view url);

struct DecodedCall {
  std::string args_json;
  // Raw bytes sent beside the JSON; arguments refer to ranges of it as {"$bytes":[offset,length]}.
  Blob blob;
};

// Whether every call of the URL's layout has a body: the JSON argument object is in the body
// unless the URL carries it ("json=", whose body holds only the bytes of one byte array, which
// may be empty), and a part of an upload is its bytes.
bool layout_needs_body(std::string_view url);

// Splits the body by the URL's layout. "args=" must be followed by a decimal length no greater
// than the body's size (kUnreadableDataText otherwise); "json=" must be followed by a valid
// escape (kInvalidArgumentsText otherwise). Any other query is ignored, as if there were none.
Result<DecodedCall> decode_call_body(std::string_view url, std::vector<uint8_t> body);

}  // namespace mervo::bridge
