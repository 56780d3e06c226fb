// The startup worker and the shutdown on a destroyed window, with a fake application handle and
// real node servers.
#include <gtest/gtest.h>

#include <fstream>

#include "main/startup.h"
#include "main/startup_pages.h"
#include "main/startup_worker.h"
#include "node_fixture.h"
#include "test_support.h"

namespace mervo {
namespace {

using namespace std::chrono_literals;
using testing::fixture_path;
using testing::read_line;
using testing::start_node;

struct World {
  testing::TempDir tmp;
  testing::FakeApp app{tmp.path()};
  std::shared_ptr<ServerState> state;
  ServerAddress address;
  int64_t pid = 0;

  explicit World(std::vector<std::string> args, bool listens = true) {
    std::filesystem::create_directories(*app.app_data_dir());
    auto process = start_node(fixture_path("probe_server.js"), std::move(args));
    if (!process) return;
    pid = process->id();
    address.port =
        static_cast<uint16_t>(listens ? std::stoi(read_line(*process)) : testing::free_port());
    state = std::make_shared<ServerState>(std::move(process));
  }
  ~World() {
    if (!state) return;
    if (auto guard = state->lock(); guard && guard->holds_process()) {
      (void)guard->kill();
      (void)guard->wait();
    }
  }
  std::string server_log() { return testing::read_file(*app.app_data_dir() / "server.log"); }
};

TEST(StartupWorker, ReadyServerOpensStudio) {
  World w({"line", "HTTP/1.1 200 OK"});
  ASSERT_TRUE(w.state);
  run_startup_worker(w.app, *w.state, w.address, 10s);
  EXPECT_EQ(w.app.run_posted_tasks(), 1u);
  EXPECT_EQ(
      w.app.main_window->navigations(),
      std::vector<std::string>{fmt::format("http://127.0.0.1:{}/studio/video", w.address.port)});
  EXPECT_FALSE(std::filesystem::exists(*w.app.app_data_dir() / "server.log"));
}

TEST(StartupWorker, FailureIsRecordedAndErrorPageShown) {
  World w({"exit", "1"}, false);
  ASSERT_TRUE(w.state);
  // The server has already written a partial line: the failure line continues it.
  testing::write_file(*w.app.app_data_dir() / "server.log", "starting");
  run_startup_worker(w.app, *w.state, w.address, 10s);
  EXPECT_EQ(w.app.run_posted_tasks(), 1u);
  EXPECT_EQ(w.app.main_window->navigations(), std::vector<std::string>{kStartupErrorPageUrl});
  EXPECT_EQ(w.server_log(),
            "startingStudio server startup failed: Bundled app server exited before it became "
            "ready: ExitStatus(ExitStatus(1))\n");
}

TEST(StartupWorker, NoMainWindowAndEndedLoop) {
  World w({"line", "HTTP/1.1 200 OK"});
  ASSERT_TRUE(w.state);
  w.app.has_main_window = false;
  run_startup_worker(w.app, *w.state, w.address, 10s);
  EXPECT_EQ(w.app.run_posted_tasks(), 1u);  // finds no window and does nothing
  EXPECT_TRUE(w.app.main_window->navigations().empty());

  World ended({"exit", "3"}, false);
  ASSERT_TRUE(ended.state);
  ended.app.event_loop_ended = true;
  ::testing::internal::CaptureStderr();
  run_startup_worker(ended.app, *ended.state, ended.address, 10s);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to dispatch Studio startup error screen: the event loop has ended\n");
  EXPECT_NE(ended.server_log().find("ExitStatus(ExitStatus(3))"), std::string::npos);
}

// The real thread: named studio-server-startup, not joined, posts its outcome when done.
TEST(StartupWorker, RunsOnItsOwnThread) {
  World w({"idle"}, false);
  ASSERT_TRUE(w.state);
  auto started = start_startup_worker(w.app, w.state, w.address, 3s);
  ASSERT_TRUE(started) << started.error();
  // The thread names itself once it runs; it runs for the 3 s of the probe.
  EXPECT_TRUE(testing::eventually(
      [] {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
          std::ifstream comm(task.path() / "comm");
          std::string name;
          std::getline(comm, name);
          if (name == "studio-server-s") return true;  // the system keeps 15 characters
        }
        return false;
      },
      2500ms));
  ASSERT_TRUE(testing::eventually([&] { return w.app.run_posted_tasks() == 1; }));
  EXPECT_EQ(w.app.main_window->navigations(), std::vector<std::string>{kStartupErrorPageUrl});
  EXPECT_EQ(w.server_log(),
            "Studio server startup failed: Bundled app server did not become ready within 3s.\n");
  EXPECT_FALSE(testing::process_alive(w.pid));
}

TEST(StartupWorker, ThreadThatCannotStartEndsTheServer) {
  World w({"idle"}, false);
  ASSERT_TRUE(w.state);
  auto started = start_startup_worker(
      w.app, w.state, w.address, 10s,
      [](std::string, size_t,
         std::function<void()>) -> std::expected<platform::JoinableThread, std::string> {
        return std::unexpected("Resource temporarily unavailable (os error 11)");
      });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Resource temporarily unavailable (os error 11)");
  auto guard = w.state->lock();
  ASSERT_TRUE(guard);
  EXPECT_FALSE(guard->holds_process());
  EXPECT_FALSE(testing::process_alive(w.pid));  // ended and reaped
}

TEST(Shutdown, DestroyedWindowEndsTheServer) {
  World w({"idle"}, false);
  ASSERT_TRUE(w.state);
  // No ServerState registered yet: nothing happens.
  on_window_event(w.app, *w.app.main_window, platform::WindowEventKind::destroyed);
  w.app.manage(w.state);
  // Other events leave the server alone.
  for (auto event : {platform::WindowEventKind::close_requested, platform::WindowEventKind::focused,
                     platform::WindowEventKind::resized, platform::WindowEventKind::moved,
                     platform::WindowEventKind::other})
    on_window_event(w.app, *w.app.main_window, event);
  EXPECT_TRUE(w.state->lock()->holds_process());
  EXPECT_TRUE(testing::process_alive(w.pid));

  on_window_event(w.app, *w.app.main_window, platform::WindowEventKind::destroyed);
  EXPECT_FALSE(w.state->lock()->holds_process());
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(w.pid); }));
  // A second destroyed window finds nothing to end.
  on_window_event(w.app, *w.app.main_window, platform::WindowEventKind::destroyed);
}

TEST(Shutdown, PoisonedLockLeavesTheServer) {
  World w({"idle"}, false);
  ASSERT_TRUE(w.state);
  w.app.manage(w.state);
  w.state->lock()->poison();
  stop_server_on_window_destroyed(w.app);
  EXPECT_TRUE(testing::process_alive(w.pid));
  ::kill(static_cast<pid_t>(w.pid), SIGKILL);
}

}  // namespace
}  // namespace mervo
