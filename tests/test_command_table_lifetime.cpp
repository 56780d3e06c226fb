// An async call keeps running after the table that dispatched it is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/error.h"
#include "bridge/command_table.h"
#include "dispatch.h"
#include "test_support.h"

namespace mervo {
namespace {

std::shared_future<void> table_gone;

Result<std::string> answer_after_the_table_is_gone(std::string text) {
  table_gone.wait();
  return text;
}

TEST(CommandTableLifetime, AsyncCallOutlivesItsTable) {
  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  std::promise<void> gone;
  table_gone = gone.get_future().share();
  std::future<Answer> answer;
  {
    CommandTable table;
    // A name the permission set knows; the handler is the test's own.
    table.add("convert_desktop_video", RunsOn::async_task, &answer_after_the_table_is_gone,
              "sourcePath");
    answer =
        testing::dispatch_call(table, app, "convert_desktop_video", R"({"sourcePath":"clip.mp4"})");
  }
  gone.set_value();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto a = answer.get();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, "\"clip.mp4\"");
}

}  // namespace
}  // namespace mervo
