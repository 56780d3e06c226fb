// The readiness probe of the app server supervision (Asio over Winsock) against a Winsock
// listener of a child process.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "server/readiness_probe.h"
#include "win_test_util.h"

namespace mervo {
namespace {

using namespace std::chrono_literals;

// Runs the readiness probe against a helper process that answers HTTP with a chosen status line,
// or that exits at once. http_child() reads the port the child prints, then hands the process to a
// ServerState that the probe and the test share. A null state means that the child could not be
// started.
struct Probed {
  std::shared_ptr<ServerState> state;
  ServerAddress address;
};

Probed http_child(const std::string& line) {
  platform::ProcessSpec spec;
  spec.program = testing::child_program();
  spec.args = {"http", line};
  spec.stdout_spec = platform::StdioSpec::pipe();
  spec.stderr_spec = platform::StdioSpec::null();
  auto process = platform::spawn(spec);
  EXPECT_TRUE(process) << process.error().message;
  if (!process) return {};
  std::string port;
  char c;
  while (port.find('\n') == std::string::npos) {
    auto n = (*process)->read(platform::Pipe::out, std::span(&c, 1));
    if (!n || *n == 0) break;
    port.push_back(c);
  }
  Probed p;
  p.address.port = static_cast<uint16_t>(std::stoul(port));
  // Moved only after the port has been read, since the reading goes through this process.
  p.state = std::make_shared<ServerState>(std::move(*process));
  return p;
}

TEST(WindowsReadinessProbe, ReadyOnA200Answer) {
  auto server = http_child("HTTP/1.1 200 OK");
  ASSERT_TRUE(server.state);
  auto ready = wait_until_server_ready(*server.state, server.address, 10s);
  EXPECT_TRUE(ready) << ready.error().message;
  auto guard = server.state->lock();
  ASSERT_TRUE(guard);
  // Success leaves the process in the state, so the test has to end it itself.
  EXPECT_TRUE(guard->holds_process());
  (void)guard->kill();
  (void)guard->wait();
}

TEST(WindowsReadinessProbe, GivesUpWithTheLastAnswer) {
  auto server = http_child("HTTP/1.1 307 Temporary Redirect");
  ASSERT_TRUE(server.state);
  auto ready = wait_until_server_ready(*server.state, server.address, 1500ms);
  ASSERT_FALSE(ready);
  // The limit is shown in whole seconds, rounded down: 1500 ms reads as 1s. A 307 is an answer but
  // does not count as ready.
  EXPECT_EQ(ready.error().message,
            "Bundled app server did not become ready within 1s. Last response: HTTP response: "
            "HTTP/1.1 307 Temporary Redirect");
  auto guard = server.state->lock();
  ASSERT_TRUE(guard);
  // After giving up, the state no longer holds the process, so there is nothing left to kill here.
  EXPECT_FALSE(guard->holds_process());
}

TEST(WindowsReadinessProbe, ServerThatExitsEarly) {
  platform::ProcessSpec spec;
  spec.program = testing::child_program();
  spec.args = {"exit", "3"};
  spec.stdout_spec = platform::StdioSpec::null();
  auto process = platform::spawn(spec);
  ASSERT_TRUE(process);
  auto state = std::make_shared<ServerState>(std::move(*process));
  // A port where nobody listens: the probe sees the exit first.
  auto ready = wait_until_server_ready(*state, ServerAddress{"127.0.0.1", 9}, 10s);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message,
            "Bundled app server exited before it became ready: ExitStatus(ExitStatus(3))");
}

}  // namespace
}  // namespace mervo
