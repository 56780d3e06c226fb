// mervo-studio.exe on a machine without the WebView2 Runtime (as under Wine): it tells the user
// in a message box that names the missing runtime, ends with a failure status, and leaves no
// process behind (it never starts the app server).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "message_box.h"
#include "platform/process.h"
#include "platform/windows/windows_text.h"
#include "win_test_util.h"

namespace mervo::platform {
namespace {

using testing::children_of;
using testing::Dialog;
using testing::message_box_of;

TEST(WindowsNoRuntime, TellsTheUserAndEndsWithNothingLeft) {
  if (!testing::under_wine()) GTEST_SKIP() << "this machine may have the WebView2 Runtime";
  ProcessSpec spec;
  spec.program = MERVO_STUDIO_EXE;
  spec.stdout_spec = StdioSpec::pipe();
  spec.stderr_spec = StdioSpec::pipe();
  auto studio = spawn(spec);
  ASSERT_TRUE(studio) << studio.error().message;
  const DWORD pid = static_cast<DWORD>((*studio)->id());

  // With a display the message box is shown and waits for the user: read it and press OK.
  std::atomic<bool> ended{false};
  std::optional<Dialog> seen;
  std::set<DWORD> children;
  std::thread user([&] {
    while (!ended) {
      for (DWORD c : children_of(pid)) children.insert(c);
      // Pressed until the program ends, should a press arrive before the box takes it.
      if (auto dialog = message_box_of(pid)) {
        if (!seen) seen = dialog;
        PostMessageW(dialog->window, WM_COMMAND, IDOK, 0);
      }
      Sleep(50);
    }
  });
  auto output = (*studio)->communicate();
  ended = true;
  user.join();
  ASSERT_TRUE(output) << output.error().message;

  EXPECT_FALSE(output->status.success()) << describe(output->status);
  EXPECT_NE(output->err.find("Microsoft Edge WebView2 Runtime is not installed"), std::string::npos)
      << output->err;
  if (seen) {
    EXPECT_NE(seen->text.find("Microsoft Edge WebView2 Runtime"), std::string::npos) << seen->text;
  } else {
    std::printf("no display: the message box could not be shown, its text went to stderr\n");
  }
  // Nothing it started lives on.
  for (DWORD child : children) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, child);
    if (h == nullptr) continue;
    EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0) << "child " << child << " lives on";
    CloseHandle(h);
  }
  EXPECT_TRUE(children_of(pid).empty());
}

}  // namespace
}  // namespace mervo::platform
