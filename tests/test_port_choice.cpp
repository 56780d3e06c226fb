// Port choice with real listeners: the preferred port when it is free, the release of a stale
// listener after the fifth failure, the fallback when the port cannot be freed; which processes
// count as listeners; the Windows release command as text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "node_fixture.h"
#include "platform/port_listeners.h"
#include "platform/windows/command_line.h"
#include "server/port_choice.h"

namespace mervo {
namespace {

using namespace std::chrono_literals;
using testing::fixture_path;
using testing::read_line;
using testing::start_node;

// Records what the port choice does instead of sleeping, and runs the real release.
struct Recorder {
  int sleeps = 0;
  std::vector<int> releases_after_sleeps;
  PortChoiceOptions options(uint16_t port, bool real_sleep = false) {
    PortChoiceOptions o;
    o.preferred_port = port;
    o.release_port = [this](uint16_t p) {
      releases_after_sleeps.push_back(sleeps);
      release_port(p, {});
    };
    o.sleep = [this, real_sleep](std::chrono::milliseconds d) {
      ++sleeps;
      if (real_sleep) std::this_thread::sleep_for(d);
    };
    return o;
  }
};

std::unique_ptr<platform::Process> hold(std::vector<std::string> args) {
  auto process = start_node(fixture_path("port_holder.js"), std::move(args));
  if (process) {
    EXPECT_EQ(read_line(*process), "ready");
  }
  return process;
}

TEST(PortChoice, FreePreferredPortAtOnce) {
  const uint16_t port = testing::free_port();
  Recorder r;
  auto address = choose_server_port(r.options(port));
  ASSERT_TRUE(address) << address.error().message;
  EXPECT_EQ(*address, (ServerAddress{"127.0.0.1", port}));
  EXPECT_EQ(address->text(), fmt::format("127.0.0.1:{}", port));
  EXPECT_EQ(r.sleeps, 0);
  EXPECT_TRUE(r.releases_after_sleeps.empty());
  // The listener is closed again: the port can be bound by the server.
  asio::io_context io;
  asio::ip::tcp::acceptor again(io, {asio::ip::address_v4::loopback(), port});
}

TEST(PortChoice, StaleListenerIsEndedAfterFifthFailure) {
  for (std::string host : {"127.0.0.1", "0.0.0.0", "::"}) {
    const uint16_t port = testing::free_port();
    auto holder = hold({"listen", host, std::to_string(port)});
    ASSERT_TRUE(holder);
    Recorder r;
    auto address = choose_server_port(r.options(port, true));
    ASSERT_TRUE(address) << address.error().message;
    EXPECT_EQ(address->port, port) << host;
    // Attempts 1 to 5 failed (five sleeps), the release ran after the fifth failure, before its
    // sleep, and attempt 6 succeeded.
    EXPECT_EQ(r.releases_after_sleeps, std::vector<int>{4}) << host;
    EXPECT_EQ(r.sleeps, 5) << host;
    auto status = holder->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, 9);
  }
}

// The port is held by this very process, which the release never ends: 25 failures with real
// sleeps (6.25 s), the warning, then a port of the system's choice.
TEST(PortChoice, FallsBackWhenThePortCannotBeFreed) {
  asio::io_context io;
  asio::ip::tcp::acceptor held(io, {asio::ip::address_v4::loopback(), 0});
  const uint16_t port = held.local_endpoint().port();
  // A process that is only connected to the port is not ended either.
  auto client = hold({"connect", std::to_string(port)});
  ASSERT_TRUE(client);

  ::testing::internal::CaptureStderr();
  Recorder r;
  PortChoiceOptions options = r.options(port, true);
  auto address = choose_server_port(options);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(address) << address.error().message;
  EXPECT_NE(address->port, port);
  EXPECT_NE(address->port, 0);
  EXPECT_EQ(address->ip, "127.0.0.1");
  EXPECT_EQ(r.sleeps, 25);
  EXPECT_EQ(r.releases_after_sleeps, std::vector<int>{4});
  EXPECT_EQ(err, fmt::format(
                     "Warning: Preferred port {} could not be bound after retries. Falling back.\n",
                     port));
  EXPECT_TRUE(testing::process_alive(client->id()));
  (void)client->kill();
  (void)client->wait();
}

TEST(PortListeners, OnlyListenersOfLoopbackOrAllAddresses) {
  const uint16_t port = testing::free_port();
  auto loopback = hold({"listen", "127.0.0.1", std::to_string(port)});
  auto client = hold({"connect", std::to_string(port)});
  // The same port on another loopback address is not the port.
  auto other_address = hold({"listen", "127.0.0.2", std::to_string(port)});
  ASSERT_TRUE(loopback && client && other_address);

  auto pids = platform::loopback_port_listeners(port);
  EXPECT_EQ(pids, std::vector<int64_t>{loopback->id()});
  // Nor is a port whose digits the listener's port merely begins with.
  auto shorter = platform::loopback_port_listeners(static_cast<uint16_t>(port / 10));
  EXPECT_EQ(std::count(shorter.begin(), shorter.end(), loopback->id()), 0);

  platform::end_loopback_port_listeners(port, {});
  EXPECT_FALSE(testing::process_alive(loopback->id()));
  for (auto* survivor : {client.get(), other_address.get()}) {
    EXPECT_TRUE(testing::process_alive(survivor->id()));
    (void)survivor->kill();
    (void)survivor->wait();
  }
  EXPECT_TRUE(platform::loopback_port_listeners(port).empty());
}

TEST(PortRelease, WindowsArgumentQuoting) {
  EXPECT_EQ(platform::windows_command_line("cmd", {}), "\"cmd\"");
  // An empty argument stays an argument; backslashes are doubled only before a double quote.
  EXPECT_EQ(platform::windows_command_line("prog", {"a", "b c", "d\te", "say \"hi\"", "x\"y", ""}),
            "\"prog\" a \"b c\" \"d\te\" \"say \\\"hi\\\"\" x\\\"y \"\"");
  EXPECT_EQ(platform::windows_command_line("prog", {"C:\\a\\b", "C:\\a b\\", "a\\\"b"}),
            "\"prog\" C:\\a\\b \"C:\\a b\\\\\" a\\\\\\\"b");
}

}  // namespace
}  // namespace mervo
