// mervo-studio.exe on a machine without the WebView2 Runtime (as under Wine), or with one older
// than it needs: it tells the user in a message box that says which, ends with a failure status,
// and leaves no process behind (it never starts the app server).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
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

struct Case {
  const char* name;
  std::filesystem::path program;
  // The installed runtime's version the engine double reports; empty: no double, no runtime.
  const wchar_t* double_version;
  std::string says;
};

// Runs `c.program` as a user would, presses OK on its message box, and checks what it told.
void check_refused_start(const Case& c) {
  SCOPED_TRACE(c.name);
  if (c.double_version != nullptr)
    SetEnvironmentVariableW(L"MERVO_ENGINE_DOUBLE_BROWSER_VERSION", c.double_version);
  ProcessSpec spec;
  spec.program = c.program;
  spec.stdout_spec = StdioSpec::pipe();
  spec.stderr_spec = StdioSpec::pipe();
  auto studio = spawn(spec);
  SetEnvironmentVariableW(L"MERVO_ENGINE_DOUBLE_BROWSER_VERSION", nullptr);
  ASSERT_TRUE(studio) << studio.error().message;
  const DWORD pid = static_cast<DWORD>((*studio)->id());

  // With a display the message box is shown and waits for the user: read it and press OK.
  std::atomic<bool> ended{false};
  std::optional<Dialog> seen;
  std::set<DWORD> children;
  std::thread user([&] {
    while (!ended) {
      for (DWORD child : children_of(pid)) children.insert(child);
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
  EXPECT_NE(output->err.find(c.says), std::string::npos) << output->err;
  if (seen) {
    EXPECT_NE(seen->text.find(c.says), std::string::npos) << seen->text;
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

// No runtime at all, and a runtime older than the shell needs (a managed PC that holds updates
// back; the engine double reports the older version): the user is told which, with both
// versions when it is too old. One test: the two starts claim the same single instance.
TEST(WindowsNoRuntime, TellsTheUserAndEndsWithNothingLeft) {
  const Case cases[] = {
      {"no runtime", MERVO_STUDIO_EXE, nullptr, "Microsoft Edge WebView2 Runtime is not installed"},
      {"too old", std::filesystem::path(MERVO_E2E_FOLDER) / "mervo-studio.exe", L"109.0.1518.78",
       "too old: found 109.0.1518.78, need 110.0.1587.40"},
  };
  for (const auto& c : cases) {
    if (c.double_version == nullptr && !testing::under_wine()) {
      std::printf("%s: skipped, this machine may have the WebView2 Runtime\n", c.name);
      continue;
    }
    check_refused_start(c);
  }
}

}  // namespace
}  // namespace mervo::platform
