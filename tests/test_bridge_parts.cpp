// The bridge's script-message layout (key, origin, command, JSON; answers "1"/"0" + text) and
// byte arrays sent in parts ahead of their call: parts in any order assemble to the bytes sent,
// gaps and overlaps are refused, uploads of one window are not another's, and at most a few
// unfinished uploads are kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/message_call.h"
#include "bridge/part_uploads.h"
#include "platform/shell.h"

namespace mervo::bridge {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

std::vector<uint8_t> bytes_of(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(MessageCall, Layouts) {
  struct Case {
    std::string message;
    bool ok;
    std::string origin, command, json;  // when ok
    std::string error;                  // when not ok
  } cases[] = {
      {kKey + "\nhttp://127.0.0.1:43175\nget_app_data_dir\n{}", true, "http://127.0.0.1:43175",
       "get_app_data_dir", "{}", ""},
      // The JSON keeps its own line feeds; the command is percent-decoded.
      {kKey + "\nnull\nsave%20it\n{\"a\":\"x\\ny\"}\n", true, "null", "save it",
       "{\"a\":\"x\\ny\"}\n", ""},
      {kKey + "\no\nc\n", true, "o", "c", "", ""},
      // Without the exact key nothing else is read.
      {"\nhttp://127.0.0.1:43175\nget_app_data_dir\n{}", false, "", "", "",
       std::string(platform::kNotFromBridgeText)},
      {kKey.substr(1) + "\no\nc\n{}", false, "", "", "", std::string(platform::kNotFromBridgeText)},
      {kKey + "0\no\nc\n{}", false, "", "", "", std::string(platform::kNotFromBridgeText)},
      {"ffffffffffffffffffffffffffffffff\no\nc\n{}", false, "", "", "",
       std::string(platform::kNotFromBridgeText)},
      {kKey, false, "", "", "", std::string(platform::kNotFromBridgeText)},
      {"", false, "", "", "", std::string(platform::kNotFromBridgeText)},
      // Cut short, or a command that cannot be decoded.
      {kKey + "\no\nc", false, "", "", "", std::string(kInvalidArgumentsText)},
      {kKey + "\no", false, "", "", "", std::string(kInvalidArgumentsText)},
      {kKey + "\no\nbad%zz\n{}", false, "", "", "", std::string(kInvalidCommandNameText)},
  };
  for (const auto& c : cases) {
    auto call = decode_message_call(c.message, kKey);
    ASSERT_EQ(call.has_value(), c.ok) << c.message;
    if (c.ok) {
      EXPECT_EQ(call->origin, c.origin);
      EXPECT_EQ(call->command, c.command);
      EXPECT_EQ(call->args_json, c.json);
    } else {
      EXPECT_EQ(call.error().message, c.error) << c.message;
    }
  }
  // A shell without a key accepts no message.
  EXPECT_FALSE(decode_message_call("\no\nc\n{}", ""));
  EXPECT_EQ(encode_message_reply(true, "{\"a\":1}"), "1{\"a\":1}");
  EXPECT_EQ(encode_message_reply(false, "Command x not found"), "0Command x not found");
}

// Views of a range of bytes held in pieces: each view lies in one piece, and together they are
// the range, whichever piece boundaries it starts, ends or crosses at.
TEST(ByteChain, ViewsOfARange) {
  const ByteChain chain(std::vector<std::vector<uint8_t>>{
      bytes_of("abc"), {}, bytes_of("defg"), bytes_of("h"), bytes_of("ijk")});
  ASSERT_EQ(chain.size(), 11u);
  EXPECT_EQ(chain.piece_count(), 4u);  // the empty piece is dropped
  struct Case {
    uint64_t offset, length;
    std::vector<std::string> views;
  } cases[] = {
      {0, 11, {"abc", "defg", "h", "ijk"}},
      {0, 0, {}},
      {2, 1, {"c"}},
      {2, 2, {"c", "d"}},
      {3, 4, {"defg"}},
      {4, 5, {"efg", "h", "i"}},
      {7, 1, {"h"}},
      {10, 1, {"k"}},
      {11, 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    for (auto view : chain.views(c.offset, c.length)) seen.emplace_back(view.begin(), view.end());
    EXPECT_EQ(seen, c.views) << c.offset << "+" << c.length;
  }
  const auto all = chain.joined();
  EXPECT_EQ(std::string(all.begin(), all.end()), "abcdefghijk");
  EXPECT_TRUE(ByteChain(std::vector<uint8_t>{}).empty());
  EXPECT_EQ(ByteChain(bytes_of("xy")).views(1, 1).size(), 1u);
}

// Sends `whole` in parts of `part` bytes in the order `order` gives, then the call.
Result<std::optional<DecodedCall>> send_in_parts(PartUploads& uploads, std::string_view owner,
                                                 const std::string& id, const std::string& whole,
                                                 size_t part, const std::vector<size_t>& order) {
  for (size_t index : order) {
    const size_t at = index * part;
    auto stored =
        decode_request("mervo-ipc://localhost/cmd?part=" + id + "&at=" + std::to_string(at),
                       bytes_of(std::string_view(whole).substr(at, part)), owner, uploads);
    if (!stored) return std::unexpected(stored.error());
    EXPECT_FALSE(stored->has_value());
  }
  return decode_request("mervo-ipc://localhost/cmd?parts=" + id + "&args=7", bytes_of("{\"a\":1}"),
                        owner, uploads);
}

TEST(PartUploads, PartsInAnyOrderMakeTheBytesSent) {
  const std::string whole = "abcdefghijklmnopqrstuvwxyz";
  for (const auto& order : std::vector<std::vector<size_t>>{
           {0, 1, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1, 0}, {1, 0, 3, 2, 5, 4, 6}, {0}}) {
    PartUploads uploads;
    const std::string sent = order.size() == 1 ? whole.substr(0, 4) : whole;
    auto call = send_in_parts(uploads, "main", "1-x", sent, 4, order);
    ASSERT_TRUE(call) << call.error().message;
    ASSERT_TRUE(call->has_value());
    EXPECT_EQ((*call)->args_json, "{\"a\":1}");
    const auto bytes = (*call)->blob->joined();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), sent);
    // Handed on in the parts it came in, never joined.
    EXPECT_EQ((*call)->blob->piece_count(), order.size());
    EXPECT_EQ(uploads.pending(), 0u);
  }
}

TEST(PartUploads, GapsOverlapsAndStrangersAreRefused) {
  const std::string unreadable(kUnreadableDataText);
  const std::string whole = "abcdefghijkl";
  {  // A part missing.
    PartUploads uploads;
    auto call = send_in_parts(uploads, "main", "a", whole, 4, {0, 2});
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().message, unreadable);
  }
  {  // A part sent twice, or overlapping another: the upload ends.
    PartUploads uploads;
    EXPECT_TRUE(uploads.add("main", "a", 0, bytes_of("abcd")));
    EXPECT_FALSE(uploads.add("main", "a", 2, bytes_of("cdef")));
    EXPECT_EQ(uploads.pending(), 0u);
    EXPECT_TRUE(uploads.add("main", "b", 4, bytes_of("efgh")));
    EXPECT_FALSE(uploads.add("main", "b", 0, bytes_of("abcde")));
    EXPECT_TRUE(uploads.add("main", "c", 4, bytes_of("efgh")));
    EXPECT_FALSE(uploads.add("main", "c", 4, bytes_of("efgh")));
  }
  {  // Another window's upload, an unknown one, and the call naming bytes of its own too.
    PartUploads uploads;
    EXPECT_TRUE(uploads.add("main", "a", 0, bytes_of("abcd")));
    EXPECT_FALSE(uploads.take("other", "a"));
    EXPECT_FALSE(uploads.take("main", "b"));
    auto both = decode_request("mervo-ipc://localhost/cmd?parts=a&args=2", bytes_of("{}xy"), "main",
                               uploads);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message, unreadable);
  }
  // Ids, offsets and part sizes out of bounds.
  PartUploads uploads;
  for (const char* url : {"x://h/c?part=&at=0", "x://h/c?part=A&at=0", "x://h/c?part=a%20b&at=0",
                          "x://h/c?part=a&at=-1", "x://h/c?part=a&at=1x", "x://h/c?part=a",
                          "x://h/c?part=a&at=18446744073709551615",
                          "x://h/c?part=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa&at=0"}) {
    auto r = decode_request(url, bytes_of("ab"), "main", uploads);
    EXPECT_FALSE(r) << url;
  }
  EXPECT_FALSE(decode_request("x://h/c?part=a&at=0", {}, "main", uploads));
  EXPECT_FALSE(
      decode_request("x://h/c?part=a&at=0", std::vector<uint8_t>(kPartBytes + 1), "main", uploads));
  EXPECT_TRUE(
      decode_request("x://h/c?part=a&at=0", std::vector<uint8_t>(kPartBytes), "main", uploads));
}

TEST(PartUploads, OnlyTheLatestUnfinishedUploadsAreKept) {
  PartUploads uploads;
  for (size_t i = 0; i < kMaxPendingUploads + 2; ++i)
    ASSERT_TRUE(uploads.add("main", "u" + std::to_string(i), 0, bytes_of("x")));
  EXPECT_EQ(uploads.pending(), kMaxPendingUploads);
  EXPECT_FALSE(uploads.take("main", "u0"));
  EXPECT_FALSE(uploads.take("main", "u1"));
  EXPECT_TRUE(uploads.take("main", "u" + std::to_string(kMaxPendingUploads + 1)));
}

}  // namespace
}  // namespace mervo::bridge
