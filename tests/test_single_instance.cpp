// The instance lock and the raise requests between launches, with real files, sockets and
// processes; and the port release, which never ends a process of a live Mervo Studio.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "app/single_instance.h"
#include "base/error.h"
#include "node_fixture.h"
#include "platform/port_listeners.h"
#include "platform/single_instance.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process of its own that holds the lock of `dir` (flock() on the lock file) until killed.
std::unique_ptr<platform::Process> hold_lock_elsewhere(const fs::path& dir) {
  fs::create_directories(dir);
  platform::ProcessSpec spec;
  spec.program = "python3";
  spec.args = {"-c",
               "import fcntl, sys, time\n"
               "f = open(sys.argv[1], 'a')\n"
               "fcntl.flock(f, fcntl.LOCK_EX)\n"
               "print('held', flush=True)\n"
               "time.sleep(600)\n",
               (dir / platform::kInstanceLockName).string()};
  spec.stdout_spec = platform::StdioSpec::pipe();
  spec.end_with_parent = true;
  auto process = platform::spawn(spec);
  EXPECT_TRUE(process) << process.error();
  if (!process) return nullptr;
  EXPECT_EQ(testing::read_line(**process), "held");
  return std::move(*process);
}

TEST(SingleInstance, OneHolderAtATimeAndTheLockEndsWithItsProcess) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "data" / "com.mervo.studio";  // created by the lock
  auto first = platform::acquire_instance_lock(dir);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  auto second = platform::acquire_instance_lock(dir);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second);
  first->reset();  // released
  auto third = platform::acquire_instance_lock(dir);
  ASSERT_TRUE(third && *third);
  third->reset();

  // Held by another process: not ours until that process is killed.
  auto holder = hold_lock_elsewhere(dir);
  ASSERT_TRUE(holder);
  auto while_held = platform::acquire_instance_lock(dir);
  ASSERT_TRUE(while_held);
  EXPECT_FALSE(*while_held);
  ASSERT_TRUE(holder->kill());
  ASSERT_TRUE(holder->wait());
  auto after_kill = platform::acquire_instance_lock(dir);
  ASSERT_TRUE(after_kill && *after_kill);

  // A folder that cannot be made is an error, not "held".
  testing::write_file(tmp.path() / "file", "");
  auto broken = platform::acquire_instance_lock(tmp.path() / "file" / "com.mervo.studio");
  EXPECT_FALSE(broken);
}

TEST(SingleInstance, LaterLaunchesAskTheHolderToRaiseItsWindow) {
  testing::TempDir tmp;
  // Also a folder whose socket path is longer than a Unix socket address can hold.
  for (const fs::path& dir : {tmp.path() / "short", tmp.path() / std::string(120, 'x')}) {
    SCOPED_TRACE(dir.string().size());
    auto lock = platform::acquire_instance_lock(dir);
    ASSERT_TRUE(lock && *lock);
    // A request sent before the holder answers waits for it.
    std::atomic<int> raised = 0;
    std::optional<Result<void>> early;
    std::thread asker([&] { early = platform::request_raise(dir, 10s); });
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE((*lock)->answer_raise_requests([&] { ++raised; }));
    asker.join();
    ASSERT_TRUE(early && *early) << (early ? early->error() : "");
    EXPECT_EQ(raised, 1);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(platform::request_raise(dir, 5s));
    EXPECT_EQ(raised, 4);
    EXPECT_FALSE((*lock)->answer_raise_requests([] {}));  // already answering
    lock->reset();
    // Nobody holds the lock any more: the request fails once its time is up.
    auto unanswered = platform::request_raise(dir, 300ms);
    EXPECT_FALSE(unanswered);
  }
}

TEST(SingleInstance, HolderThatDoesNotListenLeavesTheRequestUnanswered) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "com.mervo.studio";
  auto holder = hold_lock_elsewhere(dir);
  ASSERT_TRUE(holder);
  auto raised = platform::request_raise(dir, 300ms);
  ASSERT_FALSE(raised);
  EXPECT_FALSE(raised.error().message.empty());
}

// The launch as main() makes it: the first claim runs the application and answers later
// launches by presenting the window "main"; a later claim only asks for that.
TEST(SingleInstance, SecondClaimPresentsTheFirstInstancesMainWindow) {
  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  // The app data folder of the identifier comes from XDG_DATA_HOME, as for the product.
  ASSERT_EQ(::setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1), 0);
  ASSERT_EQ(platform::app_data_dir_for("com.mervo.studio"), app.app_data_dir());

  auto first = claim_instance("com.mervo.studio");
  ASSERT_EQ(first.role, InstanceClaim::Role::first);
  ASSERT_TRUE(first.lock);
  EXPECT_TRUE(std::filesystem::exists(*app.app_data_dir() / "instance.lock"));
  answer_later_launches(app, *first.lock);

  ::testing::internal::CaptureStderr();
  auto second = claim_instance("com.mervo.studio", 5s);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Mervo Studio is already running; asked it to show its window\n");
  EXPECT_EQ(second.role, InstanceClaim::Role::already_running);
  EXPECT_FALSE(second.lock);
  EXPECT_EQ(app.run_posted_tasks(), 1u);
  EXPECT_EQ(app.main_window->presented, 1);
  EXPECT_FALSE(std::filesystem::exists(*app.app_data_dir() / "server.log"));

  // Without a window "main" the request is taken and nothing happens.
  app.has_main_window = false;
  EXPECT_EQ(claim_instance("com.mervo.studio", 5s).role, InstanceClaim::Role::already_running);
  EXPECT_EQ(app.run_posted_tasks(), 1u);
  EXPECT_EQ(app.main_window->presented, 1);

  // Once the first has ended, the next launch is the first again.
  first.lock.reset();
  auto next = claim_instance("com.mervo.studio", 5s);
  EXPECT_EQ(next.role, InstanceClaim::Role::first);
  EXPECT_TRUE(next.lock);
}

// The port release ends a stale listener, but never one whose parent (or an ancestor further
// up) holds an instance lock: that is the app server of a live Mervo Studio.
TEST(PortRelease, SparesTheServersOfALiveStudio) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "com.mervo.studio";
  auto lock = platform::acquire_instance_lock(dir);
  ASSERT_TRUE(lock && *lock);

  const uint16_t port = testing::free_port();
  // This test process holds the lock; the listener is its child...
  auto child = testing::start_node(testing::fixture_path("port_holder.js"),
                                   {"listen", "127.0.0.1", std::to_string(port)});
  ASSERT_TRUE(child);
  ASSERT_EQ(testing::read_line(*child), "ready");
  // ... and, on a second port, its grandchild.
  const uint16_t port2 = testing::free_port();
  platform::ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", fmt::format("node {} listen 127.0.0.1 {}; true",
                                 testing::fixture_path("port_holder.js").string(), port2)};
  spec.stdout_spec = platform::StdioSpec::pipe();
  spec.end_with_parent = true;
  auto shell = platform::spawn(spec);
  ASSERT_TRUE(shell);
  ASSERT_EQ(testing::read_line(**shell), "ready");
  const auto grandchild = platform::loopback_port_listeners(port2);
  ASSERT_EQ(grandchild.size(), 1u);

  platform::end_loopback_port_listeners(port, {});
  platform::end_loopback_port_listeners(port2, {});
  EXPECT_TRUE(testing::process_alive(child->id()));
  EXPECT_TRUE(testing::process_alive(grandchild[0]));

  // Without the lock they are stale listeners like any other.
  lock->reset();
  platform::end_loopback_port_listeners(port, {});
  platform::end_loopback_port_listeners(port2, {});
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(grandchild[0]); }));
  (void)(*shell)->kill();
  (void)(*shell)->wait();
}

}  // namespace
}  // namespace mervo
