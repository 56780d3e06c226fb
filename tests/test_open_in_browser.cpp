// The user's browser on Linux: the desktop's default handler for http(s), here the test's own
// (support/test_browser.h). Anything but http(s) starts nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "node_fixture.h"
#include "platform/navigation.h"
#include "test_browser.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;

TEST(OpenInBrowser, HandsWebAddressesToTheDesktopsDefaultHandlerOnly) {
  testing::TempDir dir;
  const auto browser = testing::register_test_browser(dir.path());
  // Before GLib first reads them: this test is the first and only user of GLib in its process.
  ::setenv("XDG_DATA_HOME", browser.data_home.c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (dir.path() / "none").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", browser.config_home.c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (dir.path() / "none").c_str(), 1);

  struct Case {
    std::string url;
    bool opens;
  };
  const Case cases[] = {
      {"https://example.com/help?topic=export&x=%20y", true},
      {"http://127.0.0.2:9/path", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"mervo-ipc://call/x", false},
      {"ftp://example.com/", false},
      {"not a url", false},
  };
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto opened = platform::open_in_browser(c.url);
    EXPECT_EQ(opened.has_value(), c.opens) << (opened ? "" : opened.error().message);
    if (!c.opens) {
      EXPECT_EQ(opened.error().kind, ErrorKind::refused);
      continue;
    }
    expected += c.url + "\n";
    EXPECT_TRUE(testing::eventually([&] { return testing::read_file(browser.record) == expected; }))
        << testing::read_file(browser.record);
  }
  EXPECT_EQ(testing::read_file(browser.record), expected);
}

}  // namespace
}  // namespace mervo
