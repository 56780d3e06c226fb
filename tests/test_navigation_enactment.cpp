// What every back-end does with a navigation request: the hook's decision, the defaults without
// a hook, no new window whatever the hook says, and the browser only for a click. Only addresses
// that start nothing are handed to the browser here ("open_in_browser" of a non-web scheme is
// refused before any start).
#include <gtest/gtest.h>

#include <optional>

#include "platform/navigation_enactment.h"
#include "test_support.h"

namespace mervo {
namespace {

using platform::NavigationDecision;
using platform::NavigationKind;

TEST(NavigationEnactment, DecisionsAndDefaults) {
  struct Case {
    const char* name;
    std::optional<NavigationDecision> hook;  // none: no hook
    NavigationKind kind;
    std::string url;
    bool goes_on;
  };
  const Case cases[] = {
      {"no hook: a top-frame navigation goes on", std::nullopt, NavigationKind::top_frame,
       "http://127.0.0.1:43175/", true},
      {"no hook: no new window", std::nullopt, NavigationKind::new_window,
       "http://127.0.0.1:43175/", false},
      {"allowed top frame", NavigationDecision::allow, NavigationKind::top_frame,
       "http://127.0.0.1:43175/", true},
      {"a new window is never allowed", NavigationDecision::allow, NavigationKind::new_window,
       "http://127.0.0.1:43175/", false},
      {"refused top frame", NavigationDecision::refuse, NavigationKind::top_frame,
       "file:///etc/passwd", false},
      {"to the browser, which takes no file: address", NavigationDecision::open_in_browser,
       NavigationKind::top_frame, "file:///C:/dropped.mp4", false},
      {"to the browser, which takes no custom scheme", NavigationDecision::open_in_browser,
       NavigationKind::new_window, "ms-settings:privacy", false},
  };
  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<platform::NavigationRequest> asked;
    decltype(platform::Hooks::navigation) hook;
    if (c.hook)
      hook = [&asked, decision = *c.hook](platform::App&, const platform::NavigationRequest& r) {
        asked.push_back(r);
        return decision;
      };
    const platform::NavigationRequest request{"main", c.url, c.kind};
    EXPECT_EQ(platform::decide_and_enact_navigation(app, hook, request), c.goes_on);
    ASSERT_EQ(asked.size(), c.hook ? 1u : 0u);
    if (c.hook) {
      EXPECT_EQ(asked[0].url, c.url);
      EXPECT_EQ(asked[0].window_label, "main");
      EXPECT_EQ(asked[0].kind, c.kind);
    }
  }
}

TEST(NavigationEnactment, TheBrowserOnlyForAClickNeverAPopUp) {
  using platform::Gesture;
  constexpr auto kAllow = NavigationDecision::allow;
  constexpr auto kBrowser = NavigationDecision::open_in_browser;
  constexpr auto kRefuse = NavigationDecision::refuse;
  constexpr auto kTop = NavigationKind::top_frame;
  constexpr auto kNew = NavigationKind::new_window;
  struct Case {
    std::optional<NavigationDecision> hook;  // none: no hook
    NavigationKind kind;
    Gesture gesture;
    NavigationDecision enacted;
  };
  const Case cases[] = {
      {std::nullopt, kTop, Gesture::none, kAllow}, {std::nullopt, kNew, Gesture::user, kRefuse},
      {kAllow, kTop, Gesture::none, kAllow},       {kAllow, kNew, Gesture::user, kRefuse},
      {kAllow, kNew, Gesture::untold, kRefuse},    {kBrowser, kTop, Gesture::user, kBrowser},
      {kBrowser, kTop, Gesture::none, kRefuse},    {kBrowser, kTop, Gesture::untold, kBrowser},
      {kBrowser, kNew, Gesture::user, kBrowser},   {kBrowser, kNew, Gesture::none, kRefuse},
      {kBrowser, kNew, Gesture::untold, kBrowser}, {kRefuse, kTop, Gesture::user, kRefuse},
      {kRefuse, kNew, Gesture::user, kRefuse},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    EXPECT_EQ(platform::decision_to_enact(c.hook, c.kind, c.gesture), c.enacted);
  }
}

TEST(NavigationEnactment, LongUrlsAreCutShortInTheLog) {
  const std::string data_url = "data:text/html," + std::string(300, 'x');
  EXPECT_EQ(platform::url_for_log("http://example.com/"), "http://example.com/");
  EXPECT_EQ(platform::url_for_log(data_url), data_url.substr(0, 200) + "...");
  EXPECT_EQ(platform::url_for_log(data_url.substr(0, 200)), data_url.substr(0, 200));
}

TEST(NavigationEnactment, OnlyWebAddressesGoToTheBrowser) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"http://example.com/", true},
      {"https://example.com/a?b=c", true},
      {"HTTPS://example.com/", true},
      {"file:///C:/x.mp4", false},
      {"javascript:alert(1)", false},
      {"mervo-ipc://call/x", false},
      {"data:text/html,hello", false},
      {"ms-settings:privacy", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto checked = platform::check_browser_url(c.url);
    EXPECT_EQ(checked.has_value(), c.allowed);
    if (!checked) {
      EXPECT_EQ(checked.error().kind, ErrorKind::refused);
    }
  }
}

}  // namespace
}  // namespace mervo
