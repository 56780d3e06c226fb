// Request decoding of the command bridge: the URL's layout and the body bytes, turned into the
// command name, the JSON argument text and the raw bytes beside it, with every declared length
// checked against the body's real size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/transport.h"

namespace mervo::bridge {
namespace {

std::vector<uint8_t> bytes_of(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(RequestDecoding, BodyLayouts) {
  struct Case {
    const char* url;
    std::string body;
    bool ok;
    std::string json;   // when ok
    std::string blob;   // when ok
    std::string error;  // when not ok
  } cases[] = {
      // The whole body is the JSON.
      {"mervo-ipc://localhost/cmd", R"({"a":1})", true, R"({"a":1})", "", ""},
      {"mervo-ipc://localhost/cmd", "", true, "", "", ""},
      {"mervo-ipc://localhost/cmd?other=1", "{}", true, "{}", "", ""},
      {"mervo-ipc://localhost/cmd#args=1", "{}", true, "{}", "", ""},
      // JSON first, raw bytes after it.
      {"mervo-ipc://localhost/cmd?args=2", std::string("{}\x00\x01\xff", 5), true, "{}",
       std::string("\x00\x01\xff", 3), ""},
      {"mervo-ipc://localhost/cmd?args=2#frag", "{}", true, "{}", "", ""},
      {"mervo-ipc://localhost/cmd?args=0", "xyz", true, "", "xyz", ""},
      // Declared lengths beyond the body, or not a plain length: refused before any allocation.
      {"mervo-ipc://localhost/cmd?args=3", "{}", false, "", "", std::string(kUnreadableDataText)},
      {"mervo-ipc://localhost/get_app_data_dir?args=1000000000000000000", "{}", false, "", "",
       std::string(kUnreadableDataText)},
      {"mervo-ipc://localhost/cmd?args=3000000000", "{}", false, "", "",
       std::string(kUnreadableDataText)},
      {"mervo-ipc://localhost/cmd?args=18446744073709551615", "{}", false, "", "",
       std::string(kUnreadableDataText)},
      {"mervo-ipc://localhost/cmd?args=99999999999999999999999", "{}", false, "", "",
       std::string(kUnreadableDataText)},
      {"mervo-ipc://localhost/cmd?args=-1", "{}", false, "", "", std::string(kUnreadableDataText)},
      {"mervo-ipc://localhost/cmd?args=+2", "{}", false, "", "", std::string(kUnreadableDataText)},
      {"mervo-ipc://localhost/cmd?args=2x", "{}", false, "", "", std::string(kUnreadableDataText)},
      {"mervo-ipc://localhost/cmd?args=", "{}", false, "", "", std::string(kUnreadableDataText)},
      {"mervo-ipc://localhost/cmd?args=2&x=1", "{}", false, "", "",
       std::string(kUnreadableDataText)},
      // JSON in the URL, the whole body raw.
      {"mervo-ipc://localhost/cmd?json=%7B%22a%22%3A1%7D", "raw", true, R"({"a":1})", "raw", ""},
      {"mervo-ipc://localhost/cmd?json=", "raw", true, "", "raw", ""},
      {"mervo-ipc://localhost/cmd?json=a+b%20c", "", true, "a+b c", "", ""},
      {"mervo-ipc://localhost/cmd?json=%7", "", false, "", "", std::string(kInvalidArgumentsText)},
      {"mervo-ipc://localhost/cmd?json=%", "", false, "", "", std::string(kInvalidArgumentsText)},
      {"mervo-ipc://localhost/cmd?json=%zz", "", false, "", "", std::string(kInvalidArgumentsText)},
      {"mervo-ipc://localhost/cmd?json=%00", "", false, "", "", std::string(kInvalidArgumentsText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto decoded = decode_call_body(c.url, bytes_of(c.body));
    ASSERT_EQ(decoded.has_value(), c.ok)
        << (decoded ? decoded->args_json : decoded.error().message);
    if (!c.ok) {
      EXPECT_EQ(decoded.error().message, c.error);
      continue;
    }
    EXPECT_EQ(decoded->args_json, c.json);
    ASSERT_NE(decoded->blob, nullptr);
    const auto bytes = decoded->blob->joined();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.blob);
  }
}

// A call whose layout has a body in every call the page script makes: a request that arrives
// without one lost it on the way, and is not taken as an empty call.
TEST(RequestDecoding, LayoutsThatNeedABody) {
  struct Case {
    const char* url;
    bool needs_body;
  } cases[] = {
      {"mervo-ipc://localhost/cmd", true},
      {"mervo-ipc://localhost/cmd?args=2", true},
      {"mervo-ipc://localhost/cmd?parts=u1&args=20", true},
      {"mervo-ipc://localhost/cmd?part=u1&at=0", true},
      {"mervo-ipc://localhost/cmd#json=x", true},
      {"mervo-ipc://localhost/cmd?json=%7B%7D", false},
      {"mervo-ipc://localhost/cmd?json=", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(layout_needs_body(c.url), c.needs_body);
  }
}

TEST(RequestDecoding, CommandNames) {
  struct Case {
    const char* url;
    bool ok;
    std::string name;
  } cases[] = {
      {"mervo-ipc://localhost/get_app_data_dir", true, "get_app_data_dir"},
      {"mervo-ipc://localhost/get_app_data_dir?args=2#x", true, "get_app_data_dir"},
      {"mervo-ipc://localhost/plugin%3Ashell%7Copen", true, "plugin:shell|open"},
      {"mervo-ipc://localhost/a/b", true, "a/b"},
      {"mervo-ipc://localhost/", true, ""},
      {"mervo-ipc://localhost", true, ""},
      {"mervo-ipc://localhost/%", false, ""},
      {"mervo-ipc://localhost/%4", false, ""},
      {"mervo-ipc://localhost/%g0", false, ""},
      {"mervo-ipc://localhost/a%00b", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto name = decode_command_name(c.url);
    ASSERT_EQ(name.has_value(), c.ok);
    if (c.ok)
      EXPECT_EQ(*name, c.name);
    else
      EXPECT_EQ(name.error().message, kInvalidCommandNameText);
  }
}

// A large body is handed on without a second copy of the raw part.
TEST(RequestDecoding, RawBytesKeepTheirBuffer) {
  std::vector<uint8_t> body(1 << 20, 7);
  const uint8_t* data = body.data();
  auto decoded = decode_call_body("mervo-ipc://localhost/cmd?json=%7B%7D", std::move(body));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->blob->size(), 1u << 20);
  EXPECT_EQ(decoded->blob->views(0, 1 << 20).front().data(), data);
}

}  // namespace
}  // namespace mervo::bridge
