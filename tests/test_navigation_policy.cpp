// What the main window may show and what comes back after the engine's process dies: the
// decisions of app/navigation_policy.h, case by case.
#include <gtest/gtest.h>

#include "app/navigation_policy.h"
#include "server/startup_pages.h"

namespace mervo {
namespace {

using platform::NavigationDecision;
using platform::NavigationKind;
using namespace std::chrono_literals;

constexpr std::string_view kOrigin = "http://127.0.0.1:43175";
constexpr std::string_view kStudioPage = "http://127.0.0.1:43175/studio/video";

TEST(NavigationPolicy, DecidesEachAddress) {
  struct Case {
    std::string url;
    NavigationKind kind;
    std::string_view origin;
    NavigationDecision expected;
  };
  const auto top = NavigationKind::top_frame;
  const auto popup = NavigationKind::new_window;
  const auto allow = NavigationDecision::allow;
  const auto browser = NavigationDecision::open_in_browser;
  const auto refuse = NavigationDecision::refuse;
  const Case cases[] = {
      // The shell's own pages.
      {kSplashPageUrl, top, kOrigin, allow},
      {kStartupErrorPageUrl, top, kOrigin, allow},
      // As the engine may hand it back, with more escaped.
      {"data:text/html,%3C!DOCTYPE%20html%3E" + kStartupErrorPageUrl.substr(30), top, kOrigin,
       allow},
      {"about:blank", top, kOrigin, allow},
      {"about:blank", top, "", allow},
      // This run's app server, any path; its port only.
      {"http://127.0.0.1:43175/studio/video", top, kOrigin, allow},
      {"http://127.0.0.1:43175/", top, kOrigin, allow},
      {"http://127.0.0.1:43175/projects/x?y=1#z", top, kOrigin, allow},
      {"http://127.0.0.1:43176/studio/video", top, kOrigin, browser},
      {"http://localhost:43175/studio/video", top, kOrigin, browser},
      {"https://127.0.0.1:43175/studio/video", top, kOrigin, browser},
      {"http://127.0.0.1:43175@evil.example/studio/video", top, kOrigin, browser},
      // A development server's origin, given as a value.
      {"http://localhost:3000/studio/video", top, "http://localhost:3000", allow},
      {"http://127.0.0.1:43175/studio/video", top, "http://localhost:3000", browser},
      // Before any server is known, no server address is the app's.
      {"http://127.0.0.1:43175/studio/video", top, "", browser},
      // The default port spelled out or not.
      {"http://example.com:80/a", top, "http://example.com", allow},
      // Other web pages go to the browser.
      {"https://example.com/help", top, kOrigin, browser},
      {"HTTP://Example.com/", top, kOrigin, browser},
      // Every other scheme is refused.
      {"file:///etc/passwd", top, kOrigin, refuse},
      {"javascript:alert(1)", top, kOrigin, refuse},
      {"data:text/html,<p>hi</p>", top, kOrigin, refuse},
      {"blob:http://127.0.0.1:43175/6a1f", top, kOrigin, refuse},
      {"about:srcdoc", top, kOrigin, allow},
      {"about:config", top, kOrigin, refuse},
      {"mervo-ipc://call/x", top, kOrigin, refuse},
      {"ftp://example.com/file", top, kOrigin, refuse},
      {"mailto:someone@example.com", top, kOrigin, refuse},
      {"not a url", top, kOrigin, refuse},
      {"", top, kOrigin, refuse},
      // A new window never opens: web addresses go to the browser, even the app server's.
      {"https://example.com/", popup, kOrigin, browser},
      {"http://127.0.0.1:43175/studio/video", popup, kOrigin, browser},
      {"javascript:alert(1)", popup, kOrigin, refuse},
      {"about:blank", popup, kOrigin, refuse},
      {kSplashPageUrl, popup, kOrigin, refuse},
      {"file:///tmp/x", popup, kOrigin, refuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 80) + (c.kind == popup ? " (new window)" : "") + " with " +
                 std::string(c.origin));
    EXPECT_EQ(decide_navigation({"main", c.url, c.kind}, c.origin), c.expected);
  }
}

TEST(CrashBudget, BringsThePageBackThreeTimesInAnyMinute) {
  struct Case {
    std::chrono::seconds at;
    bool expected;
  };
  const Case cases[] = {
      {0s, true},   {10s, true}, {20s, true}, {30s, false},  // a fourth within the minute
      {59s, false}, {60s, true},                             // the first has left the minute
      {61s, false}, {70s, true}, {80s, true}, {81s, false}, {140s, true},
  };
  CrashBudget budget;
  const auto start = CrashBudget::Clock::time_point{} + 1000h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at.count());
    EXPECT_EQ(budget.take(start + c.at), c.expected);
  }
}

TEST(CrashBudget, PageAfterCrash) {
  struct Case {
    std::string shown;
    std::string_view origin;
    bool within;
    std::optional<std::string> expected;
    // The server's page to come back to; the Studio page unless given.
    std::string_view page = kStudioPage;
  };
  const Case cases[] = {
      {"http://127.0.0.1:43175/studio/video", kOrigin, true, "http://127.0.0.1:43175/studio/video"},
      {"http://127.0.0.1:43175/somewhere/else#x", kOrigin, true,
       "http://127.0.0.1:43175/studio/video"},
      // The development build comes back to its own page, wherever the page had moved.
      {"http://localhost:3000/editor?x=1", "http://localhost:3000", true,
       "http://localhost:3000/app", "http://localhost:3000/app"},
      {"http://127.0.0.1:43175/studio/video", kOrigin, false, kStartupErrorPageUrl},
      {kSplashPageUrl, kOrigin, false, kStartupErrorPageUrl},
      // Dying on the error page itself, past the budget: left empty.
      {kStartupErrorPageUrl, kOrigin, false, std::nullopt},
      {kSplashPageUrl, kOrigin, true, kSplashPageUrl},
      {kStartupErrorPageUrl, kOrigin, true, kStartupErrorPageUrl},
      {"about:blank", kOrigin, true, kSplashPageUrl},
      {"", "", true, kSplashPageUrl},
      {"http://127.0.0.1:43175/studio/video", "", true, kSplashPageUrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown.substr(0, 60) + (c.within ? "" : " (budget spent)"));
    EXPECT_EQ(page_after_crash(c.shown, c.origin, c.origin.empty() ? "" : c.page, c.within),
              c.expected);
  }
}

}  // namespace
}  // namespace mervo
