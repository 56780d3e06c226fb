// The startup worker and the shutdown on a destroyed window, with a fake application handle and
// real node servers.
#include <gtest/gtest.h>

#include <fstream>

#include "app/startup.h"
#include "base/error.h"
#include "node_fixture.h"
#include "server/server_log.h"
#include "server/server_restart.h"
#include "server/startup_pages.h"
#include "server/startup_worker.h"
#include "test_support.h"

namespace mervo {
namespace {

using namespace std::chrono_literals;
using testing::fixture_path;
using testing::read_line;
using testing::start_node;

// A server process running the probe script, with the state and the address that the worker
// receives. If the process cannot be started, state stays null, which is why the tests check
// w.state before anything else. tmp must stay ahead of app, which is built on its path.
struct World {
  testing::TempDir tmp;
  testing::FakeApp app{tmp.path()};
  std::shared_ptr<ServerState> state;
  ServerAddress address;
  int64_t pid = 0;

  // Pass listens = false for arguments under which the script prints no port. The address then
  // gets a free port, and no output is read, since waiting for a line could block.
  explicit World(std::vector<std::string> args, bool listens = true) {
    std::filesystem::create_directories(*app.app_data_dir());
    auto process = start_node(fixture_path("probe_server.js"), std::move(args));
    if (!process) return;
    // The pid and the first line of output must be read before the process is moved into the
    // ServerState below.
    pid = process->id();
    address.port =
        static_cast<uint16_t>(listens ? std::stoi(read_line(*process)) : testing::free_port());
    state = std::make_shared<ServerState>(std::move(process));
  }
  // Ends a server that the test left running, and waits for it so that no zombie stays behind.
  // Without a guard, as after poisoning the lock, nothing is done here and the test has to end the
  // process itself.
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
  // No relauncher is passed, so the call returns after the first outcome instead of staying to
  // watch the server as it does for Supervised below.
  run_startup_worker(w.app, *w.state, w.address, 10s);
  // The worker only posts the navigation. It takes place in this call, with the test in the role
  // of the window thread, and the result is the number of tasks run.
  EXPECT_EQ(w.app.run_posted_tasks(), 1u);
  EXPECT_EQ(
      w.app.main_window->navigations(),
      std::vector<std::string>{fmt::format("http://127.0.0.1:{}/studio/video", w.address.port)});
  EXPECT_FALSE(std::filesystem::exists(*w.app.app_data_dir() / "server.log"));
}

TEST(StartupWorker, FailureIsRecordedAndErrorPageShown) {
  // The script exits with code 1 and does not listen, so the address only holds a free port.
  World w({"exit", "1"}, false);
  ASSERT_TRUE(w.state);
  // The server has already written a partial line: the failure line continues it.
  testing::write_file(*w.app.app_data_dir() / "server.log", "starting");
  run_startup_worker(w.app, *w.state, w.address, 10s);
  EXPECT_EQ(w.app.run_posted_tasks(), 1u);
  EXPECT_EQ(w.app.main_window->navigations(), std::vector<std::string>{kStartupErrorPageUrl});
  // An exit code appears in these texts as ExitStatus(ExitStatus(1)); an end by a signal reads
  // ExitStatus(signal: 9 (SIGKILL)), as in the restart tests.
  EXPECT_EQ(w.server_log(),
            "startingStudio server startup failed: Bundled app server exited before it became "
            "ready: ExitStatus(ExitStatus(1))\n");
}

TEST(StartupWorker, NoMainWindowAndEndedLoop) {
  World w({"line", "HTTP/1.1 200 OK"});
  ASSERT_TRUE(w.state);
  // The window is looked up when the posted task runs and not when the worker posts it, so one
  // task still arrives.
  w.app.has_main_window = false;
  run_startup_worker(w.app, *w.state, w.address, 10s);
  EXPECT_EQ(w.app.run_posted_tasks(), 1u);  // finds no window and does nothing
  EXPECT_TRUE(w.app.main_window->navigations().empty());

  // This server fails, so the worker has an error page to show, but the ended loop refuses the
  // task. The refusal goes to stderr, and the reason for the failed start must still reach the
  // log.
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
  // The script keeps running without becoming ready, so the probe uses up its whole 3 s. That
  // keeps the thread alive long enough to be found by name.
  World w({"idle"}, false);
  ASSERT_TRUE(w.state);
  auto started = start_startup_worker(w.app, w.state, w.address, 3s);
  ASSERT_TRUE(started) << started.error();
  // The thread names itself once it runs; it runs for the 3 s of the probe.
  EXPECT_TRUE(testing::eventually(
      [] {
        // Linux has one folder per thread here, with the name in the file comm. All of them are
        // searched because the test does not know the id of the worker's thread.
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
          std::ifstream comm(task.path() / "comm");
          std::string name;
          std::getline(comm, name);
          if (name == "studio-server-s") return true;  // the system keeps 15 characters
        }
        return false;
      },
      2500ms));
  // Gives 0 until the worker has posted, so polling both waits for the outcome and runs it.
  ASSERT_TRUE(testing::eventually([&] { return w.app.run_posted_tasks() == 1; }));
  EXPECT_EQ(w.app.main_window->navigations(), std::vector<std::string>{kStartupErrorPageUrl});
  EXPECT_EQ(w.server_log(),
            "Studio server startup failed: Bundled app server did not become ready within 3s.\n");
  // A server that missed its time is ended, not left running behind the error page.
  EXPECT_FALSE(testing::process_alive(w.pid));
}

TEST(StartupWorker, ThreadThatCannotStartEndsTheServer) {
  World w({"idle"}, false);
  ASSERT_TRUE(w.state);
  // The last argument takes the place of the function that starts the thread, and this one fails
  // each time. Its return type has to be written out, because the body returns only a
  // std::unexpected.
  auto started = start_startup_worker(
      w.app, w.state, w.address, 10s,
      [](std::string, size_t, std::function<void()>) -> Result<platform::JoinableThread> {
        return std::unexpected("Resource temporarily unavailable (os error 11)");
      });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "Resource temporarily unavailable (os error 11)");
  // The guard is declared after w and so is released before w's destructor asks for the same lock.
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
  // Registers the state with the app. The event handler gets only the app, so it could not find
  // the server before this.
  w.app.manage(w.state);
  // Other events leave the server alone.
  for (auto event : {platform::WindowEventKind::close_requested, platform::WindowEventKind::focused,
                     platform::WindowEventKind::resized, platform::WindowEventKind::moved,
                     platform::WindowEventKind::other})
    on_window_event(w.app, *w.app.main_window, event);
  // The guard is a temporary and is released at the end of this statement, so the handler can take
  // the lock for the next event.
  EXPECT_TRUE(w.state->lock()->holds_process());
  EXPECT_TRUE(testing::process_alive(w.pid));

  on_window_event(w.app, *w.app.main_window, platform::WindowEventKind::destroyed);
  EXPECT_FALSE(w.state->lock()->holds_process());
  // Polled, because the check must not depend on the process being gone the moment the handler
  // returns.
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
  // The destructor of World meets the same poisoned lock and cannot end the process either, hence
  // the direct kill by pid that follows.
  EXPECT_TRUE(testing::process_alive(w.pid));
  ::kill(static_cast<pid_t>(w.pid), SIGKILL);
}

// Restart or give up, by the times of the earlier restarts.
TEST(ServerRestart, AtMostThreeRestartsWithinSixtySeconds) {
  // The decision takes its times as arguments, so the test needs no waiting: the rows are in
  // seconds counted from this arbitrary zero.
  const SteadyTime t0{};
  auto at = [&](int seconds) { return t0 + std::chrono::seconds(seconds); };
  // Restarts less than 60 s old count, and with three of them the next exit is the last. In the
  // final row 10, 20 and 30 are 90 to 110 s old and drop out, which leaves 100, 101 and 102 and so
  // gives up.
  const struct {
    std::vector<int> restarts;  // seconds
    int now;
    AfterServerExit expected;
  } cases[] = {
      {{}, 100, AfterServerExit::restart},
      {{100}, 101, AfterServerExit::restart},
      {{100, 101}, 102, AfterServerExit::restart},
      {{100, 101, 102}, 103, AfterServerExit::give_up},         // the fourth exit within 60 s
      {{100, 101, 102}, 159, AfterServerExit::give_up},         // the first restart 59 s ago
      {{100, 101, 102}, 160, AfterServerExit::restart},         // ... 60 s ago: outside the window
      {{10, 20, 30, 100, 101}, 102, AfterServerExit::restart},  // older restarts do not count
      {{10, 20, 30, 100, 101, 102}, 120, AfterServerExit::give_up},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.restarts) + " now " + std::to_string(c.now));
    std::vector<SteadyTime> restarts;
    for (int s : c.restarts) restarts.push_back(at(s));
    EXPECT_EQ(after_server_exit(restarts, at(c.now)), c.expected);
  }
  EXPECT_EQ(server_restart_line("ExitStatus(ExitStatus(1))", ServerAddress{"127.0.0.1", 43175}, 2),
            "Bundled app server exited: ExitStatus(ExitStatus(1)); starting it again on "
            "127.0.0.1:43175 (2 of 3 within 60s)");
  // Counts exits, not restarts: the first server and its three replacements make four.
  EXPECT_EQ(server_gave_up_text("ExitStatus(ExitStatus(1))", 4),
            "Bundled app server exited 4 times within 60s: ExitStatus(ExitStatus(1))");
}

// A real server started by the real relauncher, watched by the worker on a thread of its own.
struct Supervised {
  testing::TempDir tmp;
  testing::FakeApp app{tmp.path()};
  // Initialised from app, as folder is from tmp, so these members have to keep their order.
  std::filesystem::path data = *app.app_data_dir();
  std::filesystem::path folder = tmp.path() / "standalone";
  ServerAddress address{"127.0.0.1", testing::free_port()};
  // Used for the first start here and by the worker for the later ones, so each server gets the
  // same port, folders and secret.
  ServerRelauncher relaunch;
  std::shared_ptr<ServerState> state;
  // Uses the other members through `this`, so it has to be joined before they are destroyed, and
  // the object must not move.
  std::thread worker;

  Supervised() {
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(folder);
    relaunch =
        app_server_relauncher(DesktopResources{"node", folder, fixture_path("restart_server.js")},
                              address, data, "restart-test-secret");
    // gtest's ASSERT macros cannot be used in a constructor. A failed start leaves state null
    // instead, and the tests check that first.
    auto first = relaunch();
    EXPECT_TRUE(first) << first.error();
    if (!first) return;
    state = std::make_shared<ServerState>(std::move(*first));
    // Needed for stop_server_on_window_destroyed(), which gets only the app and finds the server
    // through it.
    app.manage(state);
    worker = std::thread([this] { run_startup_worker(app, *state, address, 10s, relaunch); });
  }
  ~Supervised() {
    // Has to come before the join: the worker goes on watching and restarting until the server is
    // stopped on purpose or it gives up, so joining first could wait without end.
    stop_server_on_window_destroyed(app);  // as the window-event listener does
    // A test may have joined the worker already, and joining twice would throw.
    if (worker.joinable()) worker.join();
  }
  std::string server_log() { return testing::read_file(data / "server.log"); }
  // Searches one copy of the log, so a line written in the meantime does not disturb the count.
  size_t count(const std::string& text) {
    const std::string log = server_log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // The pid of the n-th server (1-based) that listened, once it listens.
  int64_t nth_server_pid(size_t n) {
    // Stays 0 when time runs out, as the result of eventually() is not used; callers check for a
    // pid above 0.
    int64_t pid = 0;
    testing::eventually([&] {
      // Each try reads the log again from the start, so the count of lines seen starts again too.
      std::istringstream lines(server_log());
      std::string line;
      size_t seen = 0;
      while (std::getline(lines, line)) {
        if (!line.starts_with("listening ")) continue;
        if (++seen < n) continue;
        // " pid " has 5 characters, so the number starts 5 after the match, and stoll() stops at
        // the space behind it: "listening 4000 pid 812 media ..." gives 812.
        pid = std::stoll(line.substr(line.find(" pid ") + 5));
        return true;
      }
      return false;
    });
    return pid;
  }
  // True when something accepts a TCP connection on the port; no request is sent. asio reports a
  // refused connection as an exception, which here simply means no.
  bool answers() {
    try {
      asio::io_context io;
      asio::ip::tcp::socket socket(io);
      socket.connect({asio::ip::address_v4::loopback(), address.port});
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
};

TEST(ServerRestart, ExitedServerComesBackOnTheSamePortWithTheSameEnvironment) {
  Supervised s;
  ASSERT_TRUE(s.state);
  // Waits until the first server is ready and the page has been opened, so the kill below hits a
  // server in use.
  ASSERT_TRUE(testing::eventually([&] { return s.app.run_posted_tasks() == 1; }));
  EXPECT_EQ(s.app.main_window->navigations(),
            std::vector<std::string>{studio_url(s.address.text())});
  const int64_t first = s.nth_server_pid(1);
  ASSERT_GT(first, 0);
  // SIGKILL cannot be caught, so the dying server adds no line of its own to the log that is
  // compared below.
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);

  const int64_t second = s.nth_server_pid(2);
  ASSERT_GT(second, 0) << s.server_log();
  EXPECT_NE(second, first);
  EXPECT_TRUE(testing::eventually([&] { return s.answers(); }));
  // The line a server logs once it listens. Apart from the pid it must be the same for both, which
  // shows that the port, the media folder and the secret were passed on again.
  auto listening = [&](int64_t pid) {
    return fmt::format("listening {} pid {} media {} secret-set yes\n", s.address.port, pid,
                       (s.data / "studio-media").string());
  };
  EXPECT_EQ(s.server_log(), listening(first) +
                                fmt::format("Bundled app server exited: ExitStatus(signal: 9 "
                                            "(SIGKILL)); starting it again on {} (1 of 3 within "
                                            "60s)\n",
                                            s.address.text()) +
                                listening(second));
  // The page is left as it is: no navigation, no error page.
  s.app.run_posted_tasks();
  EXPECT_EQ(s.app.main_window->navigations().size(), 1u);

  // The window closes: the restarted server ends with it and the worker stops watching.
  stop_server_on_window_destroyed(s.app);
  // Would hang if the worker took this intended end for a crash and started the server again.
  s.worker.join();
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(second); }));
}

TEST(ServerRestart, FourthExitWithinAMinuteGivesTheErrorPage) {
  Supervised s;
  ASSERT_TRUE(s.state);
  ASSERT_TRUE(testing::eventually([&] { return s.app.run_posted_tasks() == 1; }));
  int64_t last = 0;
  // Kills the first server and then its three replacements. nth_server_pid(n) waits until the n-th
  // one listens, so each kill hits a new process.
  for (size_t n = 1; n <= 4; ++n) {
    last = s.nth_server_pid(n);
    ASSERT_GT(last, 0) << n << s.server_log();
    ASSERT_EQ(::kill(static_cast<pid_t>(last), SIGKILL), 0);
  }
  s.worker.join();  // it gives up
  EXPECT_EQ(s.count("starting it again"), 3u) << s.server_log();
  EXPECT_EQ(s.count("listening "), 4u);
  // The end of the log shows the order: the third restart, its server listening, then the failure.
  // The fourth exit gets no "starting it again" line.
  EXPECT_TRUE(s.server_log().ends_with(fmt::format(
      "(3 of 3 within 60s)\nlistening {} pid {} media {} secret-set yes\nStudio server startup "
      "failed: Bundled app server exited 4 times within 60s: ExitStatus(signal: 9 (SIGKILL))\n",
      s.address.port, last, (s.data / "studio-media").string())))
      << s.server_log();
  // Only the error page was posted; the three restarts in between added no task.
  EXPECT_EQ(s.app.run_posted_tasks(), 1u);
  EXPECT_EQ(s.app.main_window->navigations(),
            (std::vector<std::string>{studio_url(s.address.text()), kStartupErrorPageUrl}));
  EXPECT_FALSE(s.answers());
}

// A restarted server that exits before it becomes ready is one exit more.
TEST(ServerRestart, RestartThatCannotBecomeReadyCountsAsAnExit) {
  Supervised s;
  ASSERT_TRUE(s.state);
  ASSERT_TRUE(testing::eventually([&] { return s.app.run_posted_tasks() == 1; }));
  const int64_t first = s.nth_server_pid(1);
  ASSERT_GT(first, 0);
  // Makes the script exit with code 3 at its start. It is written only once the first server
  // listens, so it affects just the replacements.
  testing::write_file(s.folder / "crash-on-start", "");
  // One kill is enough: it is the first exit, and the three replacements that end by themselves
  // are exits two to four.
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  s.worker.join();
  EXPECT_EQ(s.count("starting it again"), 3u) << s.server_log();
  // The third restart line already names code 3, because the exit before it was that of the second
  // replacement and not the kill.
  EXPECT_TRUE(s.server_log().ends_with(
      "Bundled app server exited: ExitStatus(ExitStatus(3)); starting it again on " +
      s.address.text() +
      " (3 of 3 within 60s)\nStudio server startup failed: Bundled app server exited 4 times "
      "within 60s: ExitStatus(ExitStatus(3))\n"))
      << s.server_log();
  EXPECT_EQ(s.app.run_posted_tasks(), 1u);
  EXPECT_EQ(s.app.main_window->navigations().back(), kStartupErrorPageUrl);
}

}  // namespace
}  // namespace mervo
