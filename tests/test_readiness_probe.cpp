// The readiness probe against real node servers.
#include <gtest/gtest.h>

#include <thread>

#include "node_fixture.h"
#include "server/readiness_probe.h"

namespace mervo {
namespace {

using namespace std::chrono_literals;
using testing::fixture_path;
using testing::read_line;
using testing::start_node;

// The state stays null when node could not be started, so tests check it first. The pid is kept
// beside it because a test may need it after the state has given up the process or can no longer
// be locked.
struct Probed {
  std::shared_ptr<ServerState> state;
  ServerAddress address;
  int64_t pid = 0;
};

// A probe server in the given mode; its announced port (or a free one) is the address.
Probed probe_server(std::vector<std::string> args, bool listens) {
  auto process = start_node(fixture_path("probe_server.js"), std::move(args));
  Probed p;
  if (!process) return p;
  // Read now, since the process is moved into the state below.
  p.pid = process->id();
  // Waiting for the announced line means the server has its port before the probe starts.
  // Otherwise a free port is taken, where this server does not listen.
  const std::string port = listens ? read_line(*process) : std::to_string(testing::free_port());
  p.address.port = static_cast<uint16_t>(std::stoi(port));
  p.state = std::make_shared<ServerState>(std::move(process));
  return p;
}

// A poisoned lock gives no guard and counts as holding nothing. The lock is released on return, so
// callers may take it again.
bool state_holds_process(ServerState& state) {
  auto guard = state.lock();
  return guard && guard->holds_process();
}

// Compared byte for byte: HTTP ends each header line with CRLF and the header with an empty line,
// without which a server would go on waiting for more.
TEST(ReadinessProbe, RequestBytes) {
  EXPECT_EQ(readiness_request(ServerAddress{"127.0.0.1", 43175}),
            "GET /studio/video HTTP/1.1\r\nHost: 127.0.0.1:43175\r\nConnection: close\r\n\r\n");
}

// The second field between white space must be exactly "200". So "2000" and "200x" fail, a lone
// "200" has no second field, and leading spaces or a missing reason phrase do no harm.
TEST(ReadinessProbe, StatusLineRule) {
  const struct {
    std::string line;
    bool ready;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", true},
      {"HTTP/1.1 200\r\n", true},
      {"HTTP/1.0\t200\tfine", true},
      {"  HTTP/1.1   200  ", true},
      {"HTTP/1.1\u00a0200 OK", true},  // Unicode white space separates fields too
      {"HTTP/1.1 2000 OK", false},
      {"HTTP/1.1 200x", false},
      {"HTTP/1.1 307 Temporary Redirect", false},
      {"200", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ready_status_line(c.line), c.ready) << c.line;
}

TEST(ReadinessProbe, ReadyOnFirstAnswer) {
  for (const char* line : {"HTTP/1.1 200 OK", "HTTP/1.1 200"}) {
    auto server = probe_server({"line", line}, true);
    ASSERT_TRUE(server.state);
    auto ready = wait_until_server_ready(*server.state, server.address, 10s);
    EXPECT_TRUE(ready) << line << ": " << ready.error().message;
    // A ready server stays in ServerState.
    EXPECT_TRUE(state_holds_process(*server.state));
    // The probe leaves a ready server running, so the test must end and reap it. The guard is
    // declared after the server and so releases the lock before the state is destroyed.
    auto guard = server.state->lock();
    (void)guard->kill();
    (void)guard->wait();
  }
}

// Answers that never count as ready: the probe gives up at its deadline, ends and reaps the
// server, and quotes the last answer.
TEST(ReadinessProbe, GivesUpWithLastResponse) {
  // The expected texts show what counts as a last answer: a status line without its outer white
  // space, the failure of the request itself, or, where nothing listens, no such part at all.
  const struct {
    std::vector<std::string> args;
    bool listens;
    std::string error;
  } cases[] = {
      {{"redirect"},
       true,
       "Bundled app server did not become ready within 1s. Last response: HTTP response: "
       "HTTP/1.1 307 Temporary Redirect"},
      {{"line", "HTTP/1.1 2000 OK"},
       true,
       "Bundled app server did not become ready within 1s. Last response: HTTP response: "
       "HTTP/1.1 2000 OK"},
      {{"line", "HTTP/1.1 200x"},
       true,
       "Bundled app server did not become ready within 1s. Last response: HTTP response: "
       "HTTP/1.1 200x"},
      {{"line", "   "},
       true,
       "Bundled app server did not become ready within 1s. Last response: HTTP response: "},
      {{"silent"},
       true,
       "Bundled app server did not become ready within 1s. Last response: Readiness request "
       "failed: Connection timed out (os error 110)"},
      {{"idle"}, false, "Bundled app server did not become ready within 1s."},
  };
  for (const auto& c : cases) {
    auto server = probe_server(c.args, c.listens);
    ASSERT_TRUE(server.state);
    // The limit of 1500ms appears as "1s" in the messages, since just the whole seconds are shown.
    auto ready = wait_until_server_ready(*server.state, server.address, 1500ms);
    ASSERT_FALSE(ready) << c.args[0];
    EXPECT_EQ(ready.error().message, c.error);
    // Giving up also empties the state, unlike an early exit, which leaves the ended process in
    // it.
    EXPECT_FALSE(state_holds_process(*server.state));
    // Reaped: the id no longer names a process.
    EXPECT_FALSE(testing::process_alive(server.pid));
  }
}

TEST(ReadinessProbe, ServerThatExitsEarly) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"exit", "1"},
       "Bundled app server exited before it became ready: ExitStatus(ExitStatus(1))"},
      {{"exit", "0"},
       "Bundled app server exited before it became ready: ExitStatus(ExitStatus(0))"},
      {{"signal"},
       "Bundled app server exited before it became ready: ExitStatus(signal: 9 (SIGKILL))"},
  };
  for (const auto& c : cases) {
    auto server = probe_server(c.args, false);
    ASSERT_TRUE(server.state);
    // The limit is far longer than these servers live, so the probe has to notice the exit itself
    // and report the exit code or the signal instead of a timeout.
    auto ready = wait_until_server_ready(*server.state, server.address, 20s);
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error(), c.error);
    // The ended process stays where it was.
    EXPECT_TRUE(state_holds_process(*server.state));
  }
}

TEST(ReadinessProbe, StoppedWhileWaiting) {
  auto server = probe_server({"idle"}, false);
  ASSERT_TRUE(server.state);
  std::thread listener([&] {
    std::this_thread::sleep_for(300ms);
    // The probe must let go of the lock between its checks, or this thread could not get in while
    // it waits.
    auto guard = server.state->lock();
    // Taking the process out leaves the state empty, which the probe reports as stopped; an ended
    // process still in the state would read as an early exit.
    if (auto process = guard->take()) (void)process->kill();
  });
  auto ready = wait_until_server_ready(*server.state, server.address, 20s);
  // Joined before the checks, because a failing ASSERT returns from the test and destroying a
  // thread that is still joinable ends the program.
  listener.join();
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message, "Bundled app server was stopped during startup");
}

TEST(ReadinessProbe, PoisonedLock) {
  auto server = probe_server({"idle"}, false);
  ASSERT_TRUE(server.state);
  // A holder that fails while holding the lock poisons it: by an exception ...
  try {
    // The guard is destroyed while the exception unwinds the stack, and that is when the lock
    // becomes poisoned.
    auto guard = server.state->lock();
    ASSERT_TRUE(guard);
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  auto ready = wait_until_server_ready(*server.state, server.address, 5s);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message,
            "Failed to lock bundled app server: poisoned lock: another task failed inside");

  // ... or by saying so.
  auto other = probe_server({"idle"}, false);
  ASSERT_TRUE(other.state);
  // The temporary guard is gone at the end of this statement, so the next line meets a poisoned
  // lock and not one that is still held.
  other.state->lock()->poison();
  EXPECT_FALSE(other.state->lock());
  // The poisoned locks give no way to the processes any more, so they are ended through the pids
  // saved at the start.
  kill(static_cast<pid_t>(server.pid), SIGKILL);
  kill(static_cast<pid_t>(other.pid), SIGKILL);
}

}  // namespace
}  // namespace mervo
