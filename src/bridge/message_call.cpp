/*
 * Takes a text call apart and builds its one-text reply. decode_message_call peels key, origin and
 * command off the front with next_field, checking the key before it looks at the others, and keeps
 * what remains as JSON text without parsing it.
 */
#include "bridge/message_call.h"

#include <optional>

#include "bridge/transport.h"
#include "platform/shell.h"

namespace mervo::bridge {
namespace {

// The differences of all bytes are gathered before the verdict, so the time taken does not show
// where the first mismatch lies. An empty key matches nothing, not even an empty field.
bool same_key(std::string_view given, std::string_view key) {
  if (key.empty() || given.size() != key.size()) return false;
  unsigned char differ = 0;
  for (size_t i = 0; i < key.size(); ++i) differ |= static_cast<unsigned char>(given[i] ^ key[i]);
  return differ == 0;
}

// The text up to the next line feed, and `rest` moved past it; nothing when there is none.
std::optional<std::string_view> next_field(std::string_view& rest) {
  const size_t feed = rest.find('\n');
  if (feed == std::string_view::npos) return std::nullopt;
  std::string_view field = rest.substr(0, feed);
  rest.remove_prefix(feed + 1);
  return field;
}

}  // namespace

Result<MessageCall> decode_message_call(std::string_view message, std::string_view key) {
  std::string_view rest = message;
  auto given_key = next_field(rest);
  if (!given_key || !same_key(*given_key, key))
    return std::unexpected(Error(ErrorKind::refused, std::string(platform::kNotFromBridgeText)));
  auto origin = next_field(rest);
  // A missing origin leaves the command empty too, so one test covers both.
  auto command = origin ? next_field(rest) : std::nullopt;
  if (!command)
    return std::unexpected(Error(ErrorKind::invalid_argument, std::string(kInvalidArgumentsText)));
  auto name = percent_decode(*command);
  if (!name)
    return std::unexpected(
        Error(ErrorKind::invalid_argument, std::string(kInvalidCommandNameText)));
  // Only the first three line feeds separate fields; later ones stay in the JSON.
  return MessageCall{std::string(*origin), std::move(*name), std::string(rest)};
}

std::string encode_message_reply(bool ok, std::string_view body) {
  std::string reply;
  reply.reserve(body.size() + 1);
  reply += ok ? '1' : '0';
  reply += body;
  return reply;
}

}  // namespace mervo::bridge
