// Crash reports of the Windows shell under Wine: the suite's stand-in for the shell
// (tests/helpers/crash_child.cpp) starts the same crash watch and crashes as told; the watcher
// writes a minidump and the text report beside it.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crash_report.h"
#include "platform/windows/command_line.h"
#include "platform/windows/windows_text.h"
#include "program_run.h"
#include "win_test_util.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;

// Runs crash_child to its end and gives its exit code (nothing after 60 s).
std::optional<DWORD> run_child(const fs::path& app_data, const std::string& how) {
  std::wstring line = platform::windows::wide(platform::windows_command_line(
      MERVO_CRASH_CHILD, {platform::windows::narrow(app_data.wstring()), how}));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &started))
    return std::nullopt;
  CloseHandle(started.hThread);
  std::optional<DWORD> code;
  if (WaitForSingleObject(started.hProcess, 60000) == WAIT_OBJECT_0) {
    DWORD exit_code = 0;
    GetExitCodeProcess(started.hProcess, &exit_code);
    code = exit_code;
  } else {
    TerminateProcess(started.hProcess, 1);
  }
  CloseHandle(started.hProcess);
  return code;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WindowsCrashReports, EachCrashLeavesAMinidumpAndItsText) {
  struct Case {
    const char* how;
    const char* cause;
  } cases[] = {
      {"main", "Cause: EXCEPTION_ACCESS_VIOLATION (0xC0000005)\n"},
      {"worker", "Cause: EXCEPTION_ACCESS_VIOLATION (0xC0000005)\n"},
      {"overflow", "Cause: EXCEPTION_STACK_OVERFLOW (0xC00000FD)\n"},
      {"check", "Cause: abort (STATUS_FATAL_APP_EXIT) (0x40000015)\n"},
      {"terminate", "Cause: abort (STATUS_FATAL_APP_EXIT) (0x40000015)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    testing::TempFolder folder;
    const fs::path app_data = folder.path() / "com.mervo.studio";
    fs::create_directories(app_data);
    auto code = run_child(app_data, c.how);
    ASSERT_TRUE(code) << "crash_child did not end";
    // Wine ends a process whose stack overflowed with status 0 once the report is written (seen
    // here); there the report is what shows the crash.
    if (std::string_view(c.how) != "overflow" || !testing::under_wine()) EXPECT_NE(*code, 0u);
    const fs::path crashes = app_data / "crashes";
    const auto names = names_in(crashes);
    ASSERT_EQ(names.size(), 3u) << testing::read_all(app_data / "shell.log");
    EXPECT_TRUE(names[0].ends_with(".dmp")) << names[0];
    EXPECT_EQ(names[2], "last-crash");
    const std::string dump = testing::read_all(crashes / names[0]);
    EXPECT_TRUE(dump.starts_with("MDMP")) << dump.size();
    const std::string text = testing::read_all(crashes / names[1]);
    EXPECT_TRUE(text.starts_with("Mervo Studio crash report\n")) << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    EXPECT_NE(text.find(names[0]), std::string::npos) << text;
    EXPECT_NE(text.find("crash child ready"), std::string::npos) << text;
  }
}

TEST(WindowsCrashReports, NormalEndLeavesNoReport) {
  testing::TempFolder folder;
  const fs::path app_data = folder.path() / "com.mervo.studio";
  fs::create_directories(app_data);
  auto code = run_child(app_data, "exit");
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0u);
  EXPECT_FALSE(fs::exists(app_data / "crashes"));
}

}  // namespace
}  // namespace mervo
