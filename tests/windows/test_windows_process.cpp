// Child processes of the Windows layer: the argument quoting rule, standard streams (pipes, the
// null device, a file), environment, working folder, exit codes, forced end, and the job object
// that ends a child when its parent is killed.
#include <windows.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/windows/command_line.h"
#include "platform/windows/windows_text.h"
#include "win_test_util.h"

namespace mervo::platform {
namespace {

using testing::child_program;

// Starts a helper program in a mode named by its first argument and checks what comes back from
// it. Most process tests build a spec with child(), which pipes both output streams, change the
// stream, environment or folder under test, and pass it to run() for the collected output and exit
// status. Tests that need the process while it lives call spawn() themselves, then read, wait or
// kill by hand. The two command-line tests start no process and compare text only.
ProcessSpec child(std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = child_program();
  spec.args = std::move(args);
  spec.stdout_spec = StdioSpec::pipe();
  spec.stderr_spec = StdioSpec::pipe();
  return spec;
}

// A failed step is recorded without ending the test, and the caller goes on with an empty Output.
// The message after << is evaluated only on failure, so error() is not called on a result that
// holds a value.
Process::Output run(const ProcessSpec& spec) {
  auto process = spawn(spec);
  EXPECT_TRUE(process) << process.error().message;
  if (!process) return {};
  auto output = (*process)->communicate();
  EXPECT_TRUE(output) << output.error().message;
  return output ? *output : Process::Output{};
}

TEST(WindowsCommandLine, QuotingRule) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // An argument is quoted when it is empty or holds a space or tab. Backslashes count as escapes
  // only before a quote: in the row a\\"b the two are doubled and one more escapes the quote,
  // which makes five. The last backslash of "C:\a b\" is doubled because the closing quote follows
  // it, while the unquoted share path keeps its own.
  const std::vector<Case> cases = {
      {{}, R"("prog")"},
      {{"a", "b"}, R"("prog" a b)"},
      {{""}, R"("prog" "")"},
      {{"b c"}, R"("prog" "b c")"},
      {{"d\te"}, "\"prog\" \"d\te\""},
      {{"say \"hi\""}, R"("prog" "say \"hi\"")"},
      {{"x\"y"}, R"("prog" x\"y)"},
      {{R"(C:\a\b)"}, R"("prog" C:\a\b)"},
      {{R"(C:\a b\)"}, R"("prog" "C:\a b\\")"},
      {{R"(a\\"b)"}, R"("prog" a\\\\\"b)"},
      {{R"(\\server\share\)"}, R"("prog" \\server\share\)"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_command_line("prog", c.args), c.line);
}

TEST(WindowsCommandLine, PortReleaseTextReachesCmdWhole) {
  const std::string text = "for /f tokens^=2^,4^,5 %a in ('netstat -aonp TCP') do @echo %a";
  EXPECT_EQ(windows_command_line("cmd", {"/C", text}), "\"cmd\" /C \"" + text + "\"");
}

// What the child's C run-time makes of the command line is exactly what was given.
TEST(WindowsProcess, ArgumentsArriveIntact) {
  const std::vector<std::vector<std::string>> cases = {
      {"plain", "two words", "", "tab\there"},
      {"say \"hi\"", "x\"y", "\"", "\"\""},
      {R"(C:\Program Files\)", R"(a\\b)", R"(trailing\\)", R"(\"quoted\")", R"(\)"},
      {"caf\xc3\xa9", "\xe2\x82\xac 5", "--flag=a b"},
  };
  for (const auto& args : cases) {
    // The mode goes first and is not echoed: the child's JSON array is compared with args alone.
    std::vector<std::string> with_mode = {"args"};
    with_mode.insert(with_mode.end(), args.begin(), args.end());
    auto output = run(child(with_mode));
    EXPECT_TRUE(output.status.success()) << describe(output.status);
    EXPECT_EQ(nlohmann::json::parse(output.out).get<std::vector<std::string>>(), args);
  }
}

TEST(WindowsProcess, ExitCodes) {
  // 256 shows that the code is not cut to eight bits. The last value has its top bit set, so the
  // comparison is made unsigned.
  for (const uint32_t code : {0u, 1u, 3u, 255u, 256u, 0xC0000005u}) {
    auto output = run(child({"exit", std::to_string(code)}));
    ASSERT_TRUE(output.status.code);
    EXPECT_EQ(static_cast<uint32_t>(*output.status.code), code);
    EXPECT_EQ(output.status.success(), code == 0);
    if (code < 0x80000000u) {
      EXPECT_EQ(describe(output.status), "ExitStatus(ExitStatus(" + std::to_string(code) + "))");
    }
  }
}

TEST(WindowsProcess, BothPipesReadToTheirEndWithoutDeadlock) {
  // Far more than a pipe buffer on each stream.
  const size_t size = 4 * 1024 * 1024;
  // The child fills both pipes, so both must be drained together. Reading one to its end first
  // could leave the child blocked on the other, with each side waiting for the other.
  auto output = run(child({"spew", std::to_string(size)}));
  EXPECT_TRUE(output.status.success());
  EXPECT_EQ(output.out, std::string(size, 'o'));
  EXPECT_EQ(output.err, std::string(size, 'e'));
}

TEST(WindowsProcess, ReadGivesTheStreamThenItsEnd) {
  auto spec = child({"args", "one"});
  spec.stderr_spec = StdioSpec::null();
  auto process = spawn(spec);
  ASSERT_TRUE(process) << process.error().message;
  std::string out;
  // Smaller than the seven bytes expected, so the text arrives over at least three reads before
  // the read of 0 that marks the end.
  char buffer[3];
  for (;;) {
    auto n = (*process)->read(Pipe::out, buffer);
    ASSERT_TRUE(n) << n.error().message;
    if (*n == 0) break;
    out.append(buffer, *n);
  }
  EXPECT_EQ(out, R"(["one"])");
  EXPECT_TRUE((*process)->wait()->success());
}

TEST(WindowsProcess, NullDeviceInputReadsAsEmpty) {
  auto spec = child({"stdin"});
  spec.stdin_spec = StdioSpec::null();
  EXPECT_EQ(run(spec).out, "0");
  // run() supplies no input, so the end must come from closing the parent's side of the pipe. Left
  // open, it would keep a child that reads to the end waiting.
  spec.stdin_spec = StdioSpec::pipe();
  EXPECT_EQ(run(spec).out, "0");
}

TEST(WindowsProcess, OutputIntoAFile) {
  testing::TempFolder folder;
  const auto path = folder.path() / "out.txt";
  auto file = open_file(path, OpenMode::truncate);
  ASSERT_TRUE(file) << file.error().message;
  auto spec = child({"args", "to file"});
  spec.stdout_spec = StdioSpec::to_file(*file);
  auto output = run(spec);
  EXPECT_TRUE(output.status.success());
  EXPECT_EQ(output.out, "");
  // The test drops its own hold on the open file before reading it back by path.
  file->reset();
  std::string content;
  FILE* f = _wfopen(path.c_str(), L"rb");
  ASSERT_NE(f, nullptr);
  char buffer[64];
  size_t n = fread(buffer, 1, sizeof buffer, f);
  fclose(f);
  content.assign(buffer, n);
  EXPECT_EQ(content, R"(["to file"])");
}

TEST(WindowsProcess, EnvironmentIsSetOverTheInheritedOne) {
  SetEnvironmentVariableW(L"MERVO_INHERITED", L"from parent");
  auto spec = child({"env", "MERVO_INHERITED"});
  EXPECT_EQ(run(spec).out, "from parent");
  // A later entry wins; names are the same whatever their letter case.
  spec.env = {{"MERVO_INHERITED", "first"}, {"mervo_inherited", "caf\xc3\xa9"}};
  EXPECT_EQ(run(spec).out, "caf\xc3\xa9");
  spec = child({"env", "MERVO_NEW"});
  spec.env = {{"MERVO_NEW", "new value"}};
  EXPECT_EQ(run(spec).out, "new value");
  // A null value deletes the variable, so children of later tests do not inherit it.
  SetEnvironmentVariableW(L"MERVO_INHERITED", nullptr);
}

TEST(WindowsProcess, WorkingFolder) {
  testing::TempFolder folder;
  const auto inside = folder.path() / L"dir \u00e9";
  std::filesystem::create_directories(inside);
  auto spec = child({"cwd"});
  spec.working_dir = inside;
  // Compares the folders on disk, not their spelling, so a short name or another letter case in
  // the child's answer does not matter.
  EXPECT_TRUE(
      std::filesystem::equivalent(std::filesystem::path(windows::wide(run(spec).out)), inside));
}

TEST(WindowsProcess, ForcedEndAndNonBlockingWait) {
  auto process = spawn(child({"sleep"}));
  ASSERT_TRUE(process) << process.error().message;
  auto running = (*process)->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE((*process)->kill());
  // A process ended by force may still be closing down when the kill returns. Waiting here makes
  // the next try_wait() certain to find a status.
  auto status = (*process)->wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->success());
  auto ended = (*process)->try_wait();
  ASSERT_TRUE(ended && ended->has_value());
  // Ending an ended process succeeds.
  EXPECT_TRUE((*process)->kill());
}

TEST(WindowsProcess, MissingProgramIsTheSystemError) {
  testing::TempFolder folder;
  ProcessSpec spec;
  // The folder exists and only the file is missing, which gives error 2 rather than the error for
  // a missing path.
  spec.program = folder.path() / "missing.exe";
  auto process = spawn(spec);
  ASSERT_FALSE(process);
  EXPECT_EQ(process.error().kind, ErrorKind::os);
  EXPECT_EQ(process.error().code.value(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(process.error().message.ends_with(" (os error 2)")) << process.error().message;
}

// Waits up to millis for the process to end; 0 only asks whether it has ended already.
bool ends_within(DWORD pid, DWORD millis) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;  // already gone
  const bool ended = WaitForSingleObject(h, millis) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

// The parent starts a child of its own and is killed by force: the child of the job ends with
// it, a child outside the job lives on.
TEST(WindowsProcess, JobObjectEndsTheChildWhenTheParentIsKilled) {
  for (const bool with : {true, false}) {
    auto spec = child({"parent", with ? "with" : "without"});
    spec.stderr_spec = StdioSpec::null();
    auto parent = spawn(spec);
    ASSERT_TRUE(parent) << parent.error().message;
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos) {
      auto n = (*parent)->read(Pipe::out, std::span(&c, 1));
      ASSERT_TRUE(n && *n == 1) << "the parent ended early: " << line;
      line.push_back(c);
    }
    const DWORD child_pid = std::stoul(line);
    // Opened while the child still runs: the handle stays valid after the parent's death and keeps
    // the pid from being reused. The right to terminate is for the clean-up below.
    HANDLE child_handle = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, child_pid);
    ASSERT_NE(child_handle, nullptr);
    EXPECT_FALSE(ends_within(child_pid, 0));
    ASSERT_TRUE((*parent)->kill());
    (void)(*parent)->wait();
    if (with) {
      EXPECT_EQ(WaitForSingleObject(child_handle, 10000), WAIT_OBJECT_0);
    } else {
      // A timeout is the wanted result here: the child is still running half a second after its
      // parent ended. Nothing else would end it, so the test does.
      EXPECT_EQ(WaitForSingleObject(child_handle, 500), static_cast<DWORD>(WAIT_TIMEOUT));
      TerminateProcess(child_handle, 1);
    }
    CloseHandle(child_handle);
  }
}

TEST(WindowsProcess, DetachedLaunch) {
  testing::TempFolder folder;
  // The child writes nowhere; it is started and left to end by itself.
  EXPECT_TRUE(launch_detached(child_program(), {"exit", "0"}));
  auto missing = launch_detached(folder.path() / "missing.exe", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code.value(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace mervo::platform
