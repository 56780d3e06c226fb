/*
 * Decodes one page call into a command name, the JSON text of its arguments and the raw bytes
 * beside it. split_request_url is the common first step: the name comes from the path, and the
 * query picks the body layout. The parts it returns are views into the caller's URL, so that text
 * must outlive them. The detailed errors of percent_decode stay inside; callers get the fixed
 * texts of the header instead.
 */
#include "bridge/transport.h"
#include "base/error.h"

#include <charconv>

namespace mervo::bridge {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The declared JSON length: digits only, fitting in 64 bits, at most the body's size.
Result<size_t> declared_json_length(std::string_view digits, size_t body_size) {
  uint64_t n = 0;
  if (digits.empty()) return std::unexpected(std::string(kUnreadableDataText));
  // from_chars stops at the first character that is no digit, so comparing `end` refuses "12x" as
  // well as a sign or a space in front. A number over 64 bits fails through `ec`.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n > body_size)
    return std::unexpected(std::string(kUnreadableDataText));
  return static_cast<size_t>(n);
}

}  // namespace

RequestUrlParts split_request_url(std::string_view url) {
  // The fragment goes first, so a "?" behind "#" cannot start a query.
  url = url.substr(0, url.find('#'));
  const size_t q = url.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : url.substr(q + 1);
  std::string_view before_query = url.substr(0, q);
  // The path starts at the first "/" after "scheme://authority".
  size_t path_start = 0;
  // Searched only before the query, so a "://" inside an argument is not taken for the scheme. A
  // URL with an authority and no "/" gives an empty path.
  if (size_t sep = before_query.find("://"); sep != std::string_view::npos) {
    path_start = before_query.find('/', sep + 3);
    if (path_start == std::string_view::npos) path_start = before_query.size();
  }
  std::string_view path = before_query.substr(path_start);
  if (path.starts_with('/')) path.remove_prefix(1);
  return RequestUrlParts{path, query};
}

Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: "%4" stops here (0 + 2 >= 2), while "%41" has size 3 and goes on to
    // give "A".
    if (i + 2 >= text.size()) return std::unexpected("a percent escape is cut short");
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::unexpected("a percent escape is not hexadecimal");
    const char c = static_cast<char>(high * 16 + low);
    if (c == '\0') return std::unexpected("an escaped NUL");
    out += c;
    i += 2;
  }
  return out;
}

Result<std::string> decode_command_name(std::string_view url) {
  auto name = percent_decode(split_request_url(url).path);
  if (!name) return std::unexpected(std::string(kInvalidCommandNameText));
  return std::move(*name);
}

bool layout_needs_body(std::string_view url) {
  return !split_request_url(url).query.starts_with("json=");
}

Result<DecodedCall> decode_call_body(std::string_view url, std::vector<uint8_t> body) {
  const std::string_view query = split_request_url(url).query;
  DecodedCall call;
  if (query.starts_with("args=")) {
    auto length = declared_json_length(query.substr(5), body.size());
    if (!length) return std::unexpected(length.error());
    call.args_json.assign(reinterpret_cast<const char*>(body.data()), *length);
    // Must follow the copy of the JSON. With "args=4" and a body of 10 bytes, 4 become JSON and
    // the other 6 move to the front, so offsets into the blob count from the end of the JSON.
    body.erase(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(*length));
    call.blob = make_blob(std::move(body));
    return call;
  }
  if (query.starts_with("json=")) {
    auto json = percent_decode(query.substr(5));
    if (!json) return std::unexpected(std::string(kInvalidArgumentsText));
    call.args_json = std::move(*json);
    call.blob = make_blob(std::move(body));
    return call;
  }
  call.args_json.assign(body.begin(), body.end());
  call.blob = make_blob();
  return call;
}

}  // namespace mervo::bridge
