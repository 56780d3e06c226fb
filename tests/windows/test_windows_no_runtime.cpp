// mervo-studio.exe on a machine without the WebView2 Runtime (as under Wine): it tells the user
// in a message box that names the missing runtime, ends with a failure status, and leaves no
// process behind (it never starts the app server).
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/windows/windows_text.h"
#include "win_test_util.h"

namespace mervo::platform {
namespace {

// Ids of the processes whose parent is `parent`.
std::set<DWORD> children_of(DWORD parent) {
  std::set<DWORD> found;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (entry.th32ParentProcessID == parent) found.insert(entry.th32ProcessID);
  CloseHandle(snapshot);
  return found;
}

struct Dialog {
  HWND window = nullptr;
  std::string text;
};

// The message box of process `pid`, once it is shown, with the text of its visible controls.
std::optional<Dialog> message_box_of(DWORD pid) {
  struct Search {
    DWORD pid;
    std::optional<Dialog> found;
  } search{pid, std::nullopt};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t cls[64];
        // A message box is made hidden and shown once its controls are filled in; before that,
        // its text is not there yet.
        if (owner != s->pid || GetClassNameW(window, cls, 64) == 0 ||
            std::wstring_view(cls) != L"#32770" || !IsWindowVisible(window))
          return TRUE;
        Dialog dialog{window, {}};
        EnumChildWindows(
            window,
            [](HWND child, LPARAM d) -> BOOL {
              if (!IsWindowVisible(child)) return TRUE;  // the buttons this box does not use
              wchar_t text[2048];
              const int n = GetWindowTextW(child, text, 2048);
              reinterpret_cast<Dialog*>(d)->text +=
                  windows::narrow(std::wstring_view(text, n)) + "\n";
              return TRUE;
            },
            reinterpret_cast<LPARAM>(&dialog));
        s->found = dialog;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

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
