// libFuzzer target: the bridge's request decoding. The input is the request URL, a newline, then
// the body bytes. Checks that decoding never crashes, never allocates what the body cannot back,
// and that a decoded call accounts for the body's bytes exactly.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "bridge/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view url = input.substr(0, newline);
  const std::string_view body_text =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  std::vector<uint8_t> body(body_text.begin(), body_text.end());

  (void)mervo::bridge::decode_command_name(url);
  auto decoded = mervo::bridge::decode_call_body(url, body);
  if (!decoded) return 0;
  if (decoded->blob == nullptr) std::abort();
  const std::string_view query = mervo::bridge::split_request_url(url).query;
  if (query.starts_with("args=")) {
    // The JSON part and the raw part are the body, split once.
    if (decoded->args_json.size() + decoded->blob->size() != body.size()) std::abort();
    if (std::string_view(decoded->args_json) != body_text.substr(0, decoded->args_json.size()))
      std::abort();
  } else if (query.starts_with("json=")) {
    if (decoded->blob->size() != body.size()) std::abort();
    if (decoded->args_json.size() > query.size()) std::abort();
  } else {
    if (std::string_view(decoded->args_json) != body_text || !decoded->blob->empty()) std::abort();
  }
  return 0;
}
