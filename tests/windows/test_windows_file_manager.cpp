// The window thread's queue and Explorer requests of the Windows layer.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "platform/file_manager.h"
#include "platform/windows/file_manager_windows.h"
#include "platform/windows/window_thread.h"
#include "platform/windows/windows_text.h"
#include "win_test_util.h"

namespace mervo::platform {
namespace {

// Checks that work handed to the window thread runs there in posting order, and that Explorer
// requests report back through that same queue. The fixture makes the test's own thread the window
// thread, so nothing queued runs until the test pumps. Tests therefore post or request first, then
// call pump_messages_until with a condition that the queued callbacks make true. The last test
// needs no window thread, since it only compares built command line text.
class WindowThread : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(windows::attach_window_thread()); }
  void TearDown() override { windows::detach_window_thread(); }
};

TEST_F(WindowThread, TasksFromAnyThreadRunInOrderOnTheWindowThread) {
  const DWORD window_thread = GetCurrentThreadId();
  std::vector<int> ran;
  std::vector<DWORD> threads;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i)
      ASSERT_TRUE(windows::post_to_window_thread([&, i] {
        // The vectors need no lock, because tasks run only while the test thread pumps; i is
        // captured by value since the loop has moved on by then.
        ran.push_back(i);
        threads.push_back(GetCurrentThreadId());
      }));
  });
  // Joining before pumping means all 100 posts must succeed while nothing drains the queue.
  poster.join();
  windows::pump_messages_until([&] { return ran.size() == 100; });
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[i], i);
  for (DWORD t : threads) EXPECT_EQ(t, window_thread);
  // A second window thread is refused while this one is attached.
  EXPECT_FALSE(windows::attach_window_thread());
}

// Uses no fixture, because the detach has to come before the post, inside the test body.
TEST(WindowThreadEnded, PostsFail) {
  ASSERT_TRUE(windows::attach_window_thread());
  windows::detach_window_thread();
  EXPECT_FALSE(windows::post_to_window_thread([] {}));
}

TEST_F(WindowThread, FileManagerAnswersLaterOnTheWindowThread) {
  testing::TempFolder folder;
  const auto file = folder.path() / L"clip \u00e9.mp4";
  // Closed at once: share mode 0 would keep other opens of the file out while the handle lives.
  CloseHandle(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  // Names that a command line would split or take for Explorer's switches.
  const auto odd_folder = folder.path() / L"a b,c=d";
  std::filesystem::create_directories(odd_folder);
  const auto odd = odd_folder / L"take 1, final=yes.mp4";
  CloseHandle(CreateFileW(odd.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  struct Case {
    std::filesystem::path path;
    bool select;
    std::optional<int> error;  // the Win32 code of a refusal
  };
  const std::vector<Case> cases = {
      {"relative\\clip.mp4", true, ERROR_INVALID_PARAMETER},
      {folder.path() / "missing.mp4", true, ERROR_FILE_NOT_FOUND},
      {folder.path() / "missing", false, ERROR_FILE_NOT_FOUND},
      {file, true, std::nullopt},
      {odd, true, std::nullopt},
      {odd_folder / L"missing, not=here.mp4", true, ERROR_FILE_NOT_FOUND},
      {folder.path(), false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Stays empty until done runs, so it doubles as the pump's stop condition; a refusal also has
    // to arrive through done.
    std::optional<Result<void>> answer;
    bool returned = false;
    auto done = [&](Result<void> r) {
      EXPECT_TRUE(returned) << "done ran inside the call";
      answer = std::move(r);
    };
    if (c.select)
      show_item_in_file_manager(c.path, done);
    else
      open_folder_in_file_manager(c.path, done);
    returned = true;
    // Pumping inside the iteration keeps answer and returned alive until done has used them.
    windows::pump_messages_until([&] { return answer.has_value(); });
    if (c.error) {
      ASSERT_FALSE(*answer) << c.path;
      EXPECT_EQ(answer->error().code.value(), *c.error);
    } else {
      EXPECT_TRUE(*answer) << c.path << ": " << answer->error().message;
    }
  }
}

// The quotes open after "/select,", so the comma in C:\a,b\x=y, z.mp4 stays within the quoted path
// while the switch itself stays outside.
TEST(ExplorerCommandLine, SelectSwitchQuotesThePathInsideIt) {
  struct Case {
    const wchar_t* item;
    const wchar_t* line;
  };
  const Case cases[] = {
      {L"C:\\v\\clip.mp4", L"\"C:\\Windows\\explorer.exe\" /select,\"C:\\v\\clip.mp4\""},
      {L"C:\\My Videos\\take 1.mp4",
       L"\"C:\\Windows\\explorer.exe\" /select,\"C:\\My Videos\\take 1.mp4\""},
      {L"C:\\a,b\\x=y, z.mp4", L"\"C:\\Windows\\explorer.exe\" /select,\"C:\\a,b\\x=y, z.mp4\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(windows::narrow(c.item));
    EXPECT_EQ(windows::explorer_select_command_line(L"C:\\Windows\\explorer.exe", c.item), c.line);
  }
}

}  // namespace
}  // namespace mervo::platform
