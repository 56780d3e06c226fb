// The bridge's script-message layout: a call without byte arrays travels as one text message
// (the web view's fastest way to native code and back),
//   "<key>\n<origin>\n<percent-escaped command>\n<JSON argument object>"
// and is answered with one text: "1" followed by the result's JSON, or "0" followed by the
// error text. The key is the bridge's key of this run, known only to the page script the shell
// injects; the origin is the one that script read from its document before any script of the
// page ran. A message without the key proves nothing of its sender and is refused before
// anything else of it is read.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mervo::bridge {

// The script message handler the page script posts to.
inline constexpr std::string_view kMessageHandlerName = "mervoBridge";

struct MessageCall {
  std::string origin;
  std::string command;
  std::string args_json;
};

// Splits a message and checks its key (compared in full whatever the first difference).
// platform::kNotFromBridgeText when the key is missing or wrong; kInvalidCommandNameText when the
// command cannot be decoded.
Result<MessageCall> decode_message_call(std::string_view message, std::string_view key);

// The reply text of an answer.
std::string encode_message_reply(bool ok, std::string_view body);

}  // namespace mervo::bridge
