// The port release of the Windows layer: the exact command it runs (tested as text; the command
// itself needs a real Windows), and the listeners found in the system's TCP tables.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/port_listeners.h"
#include "platform/process.h"
#include "platform/windows/command_line.h"
#include "platform/windows/port_release_windows.h"
#include "platform/windows/windows_text.h"
#include "win_test_util.h"

namespace mervo::platform {
namespace {

TEST(WindowsPortRelease, ExactCommandLine) {
  const auto command = windows::port_release_command(L"C:\\Windows\\system32", 43175);
  EXPECT_EQ(windows_command_line(windows::narrow(command.program.wstring()), command.args),
            "\"C:\\Windows\\system32\\cmd.exe\" /C \"for /f tokens^=2^,4^,5 %a in ('netstat "
            "-aonp TCP') do @for %p in (127.0.0.1:43175 0.0.0.0:43175) do @if x%a==x%p if "
            "x%b==xLISTENING taskkill /f /pid %c\"");
}

// A child of this test listens on a loopback port.
struct Listener {
  std::unique_ptr<Process> process;
  uint16_t port = 0;
};

Listener start_listener() {
  ProcessSpec spec;
  spec.program = testing::child_program();
  spec.args = {"listen"};
  spec.stdout_spec = StdioSpec::pipe();
  spec.stderr_spec = StdioSpec::null();
  auto process = spawn(spec);
  EXPECT_TRUE(process) << process.error().message;
  if (!process) return {};
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos) {
    auto n = (*process)->read(Pipe::out, std::span(&c, 1));
    if (!n || *n == 0) break;
    line.push_back(c);
  }
  Listener listener{std::move(*process), 0};
  if (!line.empty()) listener.port = static_cast<uint16_t>(std::stoul(line));
  return listener;
}

TEST(WindowsPortRelease, ListenersOfTheUserAreFound) {
  auto listener = start_listener();
  ASSERT_NE(listener.port, 0);
  const auto found = loopback_port_listeners(listener.port);
  if (testing::under_wine() && found.empty()) {
    (void)listener.process->kill();
    GTEST_SKIP() << "Wine's TCP table names no owning process of a listener";
  }
  EXPECT_EQ(found, std::vector<int64_t>{listener.process->id()});
  (void)listener.process->kill();
  (void)listener.process->wait();
}

TEST(WindowsPortRelease, ReleaseEndsTheListener) {
  if (testing::under_wine())
    GTEST_SKIP() << "real Windows only: Wine's netstat ignores -o and lists no listeners, its "
                    "findstr prints nothing for piped input, and its cmd rejects ^-escaped for "
                    "options";
  auto listener = start_listener();
  ASSERT_NE(listener.port, 0);
  end_loopback_port_listeners(listener.port);
  auto status = listener.process->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(loopback_port_listeners(listener.port).empty());
}

}  // namespace
}  // namespace mervo::platform
