// The page a window shows, as the engine-crash hook is told it: the page asked for until its
// commit is seen, whatever else the view commits meanwhile; about:blank is never a page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/shown_page.h"

namespace mervo {
namespace {

TEST(ShownPage, AskedUntilCommittedThenTheLastCommit) {
  const std::string splash = "data:text/html,<p>splash</p>";
  const std::string studio = "http://127.0.0.1:43175/studio/video";
  const std::string other = "http://127.0.0.1:43175/studio/other";
  // One event of a page's life: the program asks for an address, or the view reports a commit.
  struct Step {
    enum { ask, commit } kind;
    std::string url;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // The address expected after the last step; an empty one means that no page is shown yet.
    std::string page;
  };
  // With splash and then studio asked for, a late commit of splash changes nothing, because studio
  // is still awaited. Once studio has committed nothing is awaited, and a commit of another
  // address becomes the page. An empty commit leaves the page as it was, so its address is still
  // known after the process died.
  const Case cases[] = {
      {"nothing yet", {}, ""},
      {"the empty document is no page", {{Step::commit, "about:blank"}}, ""},
      {"asking for the empty document is no page", {{Step::ask, "about:blank"}}, ""},
      {"asked, not committed yet", {{Step::ask, studio}}, studio},
      {"the empty document commits after the first pages were asked for",
       {{Step::ask, splash}, {Step::ask, studio}, {Step::commit, "about:blank"}},
       studio},
      {"an earlier page's commit seen late",
       {{Step::ask, splash}, {Step::ask, studio}, {Step::commit, splash}},
       studio},
      {"asked and committed", {{Step::ask, splash}, {Step::commit, splash}}, splash},
      {"the page's own navigation after the commit",
       {{Step::ask, studio}, {Step::commit, studio}, {Step::commit, other}},
       other},
      {"the next page asked for",
       {{Step::ask, splash}, {Step::commit, splash}, {Step::ask, studio}},
       studio},
      {"no commit after a dead process",
       {{Step::ask, studio}, {Step::commit, studio}, {Step::commit, ""}},
       studio},
      {"asked again after a dead process",
       {{Step::ask, studio}, {Step::commit, studio}, {Step::commit, ""}, {Step::ask, studio}},
       studio},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, since an address asked for earlier would carry over and decide
    // how the next commits are taken.
    platform::ShownPage page;
    for (const auto& step : c.steps) {
      if (step.kind == Step::ask)
        page.asked(step.url);
      else
        page.committed(step.url);
    }
    EXPECT_EQ(page.url(), c.page);
  }
}

}  // namespace
}  // namespace mervo
