// The file dialog as commands use it: one helper for every dialog, whose answer (or the reason
// there is none) arrives exactly once, and open dialogs hold none of the async runtime's workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "bridge/command_table.h"
#include "bridge/file_picker.h"
#include "dispatch.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;

TEST(FilePicker, OpenDialogsHoldNoAsyncWorker) {
  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  app.keep_dialogs_open = true;
  const CommandTable table = build_command_table();
  // More open dialogs than the runtime has workers, of both kinds.
  const unsigned dialogs = std::max(2u, std::thread::hardware_concurrency()) + 2;
  std::vector<std::future<Answer>> imports;
  for (unsigned i = 0; i < dialogs; ++i)
    imports.push_back(testing::dispatch_call(
        table, app, i % 2 ? "import_desktop_sound" : "import_desktop_videos", "{}"));
  // Every dialog opens (a command that waited for its dialog on a worker would keep the later
  // ones from opening at all).
  for (int i = 0; i < 5000 && app.dialogs_shown.size() < dialogs; ++i) {
    app.run_posted_tasks();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(app.dialogs_shown.size(), dialogs);

  // An async command still gets a worker and answers (here: its argument error).
  auto convert = testing::dispatch_call(table, app, "convert_desktop_video", "{}");
  ASSERT_TRUE(testing::serve_until_ready(app, convert))
      << "no worker answered while dialogs were open";
  const auto converted = convert.get();
  EXPECT_FALSE(converted.ok);
  EXPECT_NE(converted.body.find("sourcePath"), std::string::npos) << converted.body;
  for (auto& d : imports)
    EXPECT_EQ(d.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The user cancels every dialog: each command answers as a cancel does.
  EXPECT_EQ(app.answer_open_dialogs(std::nullopt), dialogs);
  for (unsigned i = 0; i < dialogs; ++i) {
    ASSERT_TRUE(testing::serve_until_ready(app, imports[i]));
    const auto a = imports[i].get();
    EXPECT_TRUE(a.ok) << a.body;
    EXPECT_EQ(a.body, i % 2 ? "null" : "[]");
  }
  // Arguments are still checked before any dialog opens.
  auto bad = testing::dispatch_call(table, app, "import_desktop_videos", "[]");
  ASSERT_TRUE(testing::serve_until_ready(app, bad));
  EXPECT_FALSE(bad.get().ok);
  EXPECT_EQ(app.dialogs_shown.size(), dialogs);
}

TEST(FilePicker, EveryOutcomeAnswersOnce) {
  testing::TempDir tmp;
  const fs::path chosen = tmp.path() / "clip.mp4";
  struct Case {
    const char* name;
    std::function<void(testing::FakeApp&)> arrange;
    // After the dialog was requested: what the window thread does.
    std::function<void(testing::FakeApp&)> serve;
    bool ok;
    std::string error;
  } cases[] = {
      {"chosen", [&](testing::FakeApp& a) { a.dialog_answers.push_back(std::vector{chosen}); },
       [](testing::FakeApp& a) { a.run_posted_tasks(); }, true, ""},
      {"cancelled", [](testing::FakeApp&) {}, [](testing::FakeApp& a) { a.run_posted_tasks(); },
       true, ""},
      {"no main window", [](testing::FakeApp& a) { a.has_main_window = false; },
       [](testing::FakeApp& a) { a.run_posted_tasks(); }, false,
       "The Studio window is not available."},
      {"event loop ended", [](testing::FakeApp& a) { a.event_loop_ended = true; },
       [](testing::FakeApp&) {}, false,
       "Could not open the video picker: the event loop has ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeApp app(tmp.path());
    c.arrange(app);
    int answers = 0;
    PickResult result;
    pick_files(app, platform::OpenDialogSpec{}, "video picker", [&](PickResult r) {
      ++answers;
      result = std::move(r);
    });
    c.serve(app);
    c.serve(app);
    ASSERT_EQ(answers, 1);
    ASSERT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error().message, c.error);
    } else if (std::string(c.name) == "chosen") {
      EXPECT_EQ(*result, platform::DialogResult(std::vector{chosen}));
    } else {
      EXPECT_EQ(*result, platform::DialogResult());
    }
  }
}

}  // namespace
}  // namespace mervo
