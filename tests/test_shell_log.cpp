// shell.log: the same lines as standard error, kept from before the app data folder is known,
// bounded, and never holding a secret. Each test runs in a process of its own (ctest), and the
// log is one per process.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/log.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;

// A newline at the end of the file adds no empty last line, so the sizes checked below count real
// log lines.
std::vector<std::string> lines_of(const fs::path& path) {
  std::istringstream in(testing::read_file(path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ShellLog, SameLinesAsStandardErrorAndTheEarlyOnesKept) {
  testing::TempDir dir;
  ::testing::internal::CaptureStderr();
  platform::log_line("before the folder is known");
  // The text already ends in a newline, and the log must not add a second one; the expected output
  // has no empty line.
  platform::log_format("with a newline given {}\n", 2);
  ASSERT_TRUE(platform::open_shell_log(dir.path()));
  platform::log_line("after it opened");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "before the folder is known\nwith a newline given 2\nafter it opened\n");

  auto lines = lines_of(dir.path() / "shell.log");
  // One start line and three messages. The two written before the folder was known come after the
  // start line, in their first order.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with("--- Mervo Studio started ")) << lines[0];
  EXPECT_EQ(lines[1], "before the folder is known");
  EXPECT_EQ(lines[2], "with a newline given 2");
  EXPECT_EQ(lines[3], "after it opened");

  // A later run appends below a start line of its own.
  ASSERT_TRUE(platform::open_shell_log(dir.path()));
  platform::log_line("second run");
  lines = lines_of(dir.path() / "shell.log");
  // Four lines from before plus a start line and one message. The early lines were handed over at
  // the first opening and must not be written again.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3], "after it opened");
  EXPECT_TRUE(lines[4].starts_with("--- Mervo Studio started "));
  EXPECT_EQ(lines[5], "second run");
}

TEST(ShellLog, StaysWithinItsBoundWithOnePreviousFile) {
  testing::TempDir dir;
  ASSERT_TRUE(platform::open_shell_log(dir.path()));
  const std::string filler(999, 'x');
  ::testing::internal::CaptureStderr();
  // Each message below takes 1000 bytes, so about three times the limit is written. That is more
  // than two files may hold, and the oldest lines have to go.
  const int count = 3 * static_cast<int>(platform::kShellLogLimit / 1000);
  // Six digits, a space and 999 - 7 = 992 letters make 999 characters, and the newline makes 1000.
  for (int i = 0; i < count; ++i) platform::log_format("{:06} {}", i, filler.substr(7));
  (void)::testing::internal::GetCapturedStderr();

  const auto current = dir.path() / "shell.log", previous = dir.path() / "shell.log.1";
  ASSERT_TRUE(fs::exists(previous));
  EXPECT_LE(fs::file_size(current), platform::kShellLogLimit);
  EXPECT_LE(fs::file_size(previous), platform::kShellLogLimit);
  // The previous file is full to within one message, so a file is changed when the next line would
  // not fit and not earlier.
  EXPECT_GT(fs::file_size(previous), platform::kShellLogLimit - 1000);
  // The newest lines, in order, across the two files.
  auto lines = lines_of(previous);
  const auto newer = lines_of(current);
  // The previous file holds the older lines and must come first for the numbers to rise.
  lines.insert(lines.end(), newer.begin(), newer.end());
  ASSERT_GT(lines.size(), 1000u);
  EXPECT_EQ(lines.back().substr(0, 6), fmt::format("{:06}", count - 1));
  // Each number is one above the number before it, so no line is lost or doubled where the files
  // change. The parse also needs every line to begin with a number: the start line must have left
  // with the oldest file, and a change of file adds none.
  for (size_t i = 1; i < lines.size(); ++i)
    ASSERT_EQ(std::stoi(lines[i].substr(0, 6)), std::stoi(lines[i - 1].substr(0, 6)) + 1) << i;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(ShellLog, NeverHoldsAKeptSecret) {
  testing::TempDir dir;
  ASSERT_TRUE(platform::open_shell_log(dir.path()));
  platform::keep_out_of_log("k3y-5ecret");
  // An empty text matches at every position, so it must not take part in the replacement.
  platform::keep_out_of_log("");  // ignored
  ::testing::internal::CaptureStderr();
  // The secret stands before a comma, after a colon and twice in a row, so each occurrence has to
  // be replaced, even without a gap between two.
  platform::log_line("call mervo-ipc://x with k3y-5ecret, twice:k3y-5ecretk3y-5ecret");
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string expected = "call mervo-ipc://x with [hidden], twice:[hidden][hidden]";
  EXPECT_EQ(err, expected + "\n");
  EXPECT_EQ(lines_of(dir.path() / "shell.log").back(), expected);
  // Searching for the first three characters also finds a secret that was hidden in part.
  EXPECT_EQ(testing::read_file(dir.path() / "shell.log").find("k3y"), std::string::npos);
}

TEST(ShellLog, AFolderThatCannotHoldItLeavesStandardError) {
  testing::TempDir dir;
  // Opening reports the failure and does not create the folder; neither does the line written
  // afterwards.
  EXPECT_FALSE(platform::open_shell_log(dir.path() / "missing"));
  ::testing::internal::CaptureStderr();
  platform::log_line("still written");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "still written\n");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace mervo
