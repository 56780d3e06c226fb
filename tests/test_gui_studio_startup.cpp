// The real product from launch to the Studio page and back down, on the display the test suite
// runs under: the reference app server, closing the window (also at many points of the start-up),
// a killed shell, a server that exits at once, and missing desktop resources.
#include <gtest/gtest.h>
#include <signal.h>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <thread>

#include "node_fixture.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kBuiltExe = MERVO_STUDIO_EXE;
const fs::path kBuiltResources = kBuiltExe.parent_path() / "desktop-resources";

// Runs a helper program to its end and gives its standard output.
std::string run(const std::string& program, std::vector<std::string> args) {
  return testing::command_output(program, std::move(args));
}

class Product {
  testing::TempDir tmp_;  // first: the members below are made from it

 public:
  fs::path exe = kBuiltExe;
  // HOME and XDG_DATA_HOME live here; another product may share them (use_data_of).
  fs::path data_root = tmp_.path();
  fs::path app_data = data_root / "data" / "com.mervo.studio";
  const std::string secret = "e2e-secret-0f9c2b7d41a6e835";
  // Whether MERVO_AUTH_SECRET gives `secret`; otherwise the installation's own secret is used.
  bool secret_setting = true;
  std::unique_ptr<platform::Process> process;

  ~Product() {
    if (process) {
      (void)process->kill();
      (void)process->wait();
    }
  }

  // Runs a copy of the executable beside a desktop-resources folder of the test's own:
  // `server_js` as standalone/server.js, and node unless `with_node` is false.
  void use_own_resources(const std::string& server_js, bool with_node = true) {
    const fs::path app = tmp_.path() / "app";
    fs::create_directories(app / "desktop-resources" / "standalone");
    exe = app / "mervo-studio";
    fs::copy_file(kBuiltExe, exe);
    if (with_node) fs::create_symlink(kBuiltResources / "node", app / "desktop-resources" / "node");
    testing::write_file(app / "desktop-resources" / "standalone" / "server.js", server_js);
  }
  fs::path own_resources() const { return tmp_.path() / "app" / "desktop-resources"; }

  // Runs as the same user session as `other`: same HOME, same app data folder.
  void use_data_of(const Product& other) {
    data_root = other.data_root;
    app_data = other.app_data;
  }

  void start() {
    fs::create_directories(data_root / "home");
    platform::ProcessSpec spec;
    spec.program = exe;
    spec.env = {{"HOME", (data_root / "home").string()},
                {"XDG_DATA_HOME", (data_root / "data").string()},
                {"MERVO_AUTH_SECRET", secret_setting ? secret : ""}};
    auto out = platform::open_file(tmp_.path() / "stdout.txt", platform::OpenMode::truncate);
    auto err = platform::open_file(tmp_.path() / "stderr.txt", platform::OpenMode::truncate);
    ASSERT_TRUE(out && err);
    spec.stdout_spec = platform::StdioSpec::to_file(*out);
    spec.stderr_spec = platform::StdioSpec::to_file(*err);
    auto started = platform::spawn(spec);
    ASSERT_TRUE(started) << started.error();
    process = std::move(*started);
  }

  // Starts it with the reference server and waits until the Studio page reports that it runs.
  bool start_until_studio_runs() {
    start();
    const bool runs = testing::eventually([&] { return log_has("Studio page running at"); }, 60s);
    EXPECT_TRUE(runs) << server_log() << standard_error();
    return runs;
  }

  std::string server_log() const { return testing::read_file(app_data / "server.log"); }
  std::string standard_error() const { return testing::read_file(tmp_.path() / "stderr.txt"); }

  bool log_has(const std::string& text) const {
    return server_log().find(text) != std::string::npos;
  }

  // The product's node children.
  std::vector<int64_t> node_children() const {
    return process ? testing::live_children(process->id(), "node") : std::vector<int64_t>{};
  }

  // The product's main window, once it is shown.
  std::string main_window() const {
    std::istringstream ids(
        run("xdotool", {"search", "--all", "--onlyvisible", "--pid", std::to_string(process->id()),
                        "--name", "^Mervo Studio$"}));
    std::string id;
    ids >> id;
    return id;
  }

  // Sends the main window one close request, the way its close button does, and waits for the
  // product to end. There is no second request: a product that drops it fails the test.
  std::optional<platform::ExitStatus> close_main_window() {
    std::string id;
    testing::eventually([&] { return !(id = main_window()).empty(); }, 10s);
    EXPECT_FALSE(id.empty()) << "the main window is not shown";
    if (auto sent = testing::send_close_request(id); !sent) ADD_FAILURE() << sent.error();
    return exit_within(30s);
  }

  // Pixels of the window that are near white (text on the dark startup pages).
  size_t bright_pixels() const {
    const std::string id = main_window();
    if (id.empty()) return 0;
    const fs::path shot = tmp_.path() / "window.rgb";
    run("import", {"-silent", "-window", id, "-depth", "8", "rgb:" + shot.string()});
    const std::string rgb = testing::read_file(shot);
    size_t count = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
      if (static_cast<unsigned char>(rgb[i]) > 220 &&
          static_cast<unsigned char>(rgb[i + 1]) > 220 &&
          static_cast<unsigned char>(rgb[i + 2]) > 220)
        ++count;
    return count;
  }

  std::optional<platform::ExitStatus> exit_within(std::chrono::milliseconds limit) {
    return testing::exit_within(*process, limit);
  }
};

TEST(StudioStartup, ReferenceServerShowsStudioAndClosingTheWindowEndsIt) {
  Product product;
  product.start();
  const std::string shown = fmt::format(
      "Studio page running at http://127.0.0.1:43175/studio/video; desktop bridge available; app "
      "data folder {}\n",
      product.app_data.string());
  ASSERT_TRUE(testing::eventually([&] { return product.log_has(shown); }, 60s))
      << product.server_log() << product.standard_error();
  const auto nodes = product.node_children();
  ASSERT_EQ(nodes.size(), 1u);

  auto status = product.close_main_window();
  ASSERT_TRUE(status) << product.standard_error();
  EXPECT_TRUE(status->success()) << platform::describe(*status);
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(nodes[0]); }));

  // The server's output only, and never the secret.
  EXPECT_TRUE(product.server_log().starts_with(
      "Mervo Studio app server listening on http://127.0.0.1:43175 (pid"));
  EXPECT_EQ(product.server_log().find("startup failed"), std::string::npos);
  EXPECT_EQ(product.server_log().find(product.secret), std::string::npos);
  EXPECT_EQ(product.standard_error().find(product.secret), std::string::npos);
  const std::string shell_log = testing::read_file(product.app_data / "shell.log");
  EXPECT_TRUE(shell_log.starts_with("--- Mervo Studio started ")) << shell_log;
  EXPECT_EQ(shell_log.find(product.secret), std::string::npos);
  EXPECT_TRUE(fs::is_directory(product.app_data / "projects"));
}

// The installation's own secret: made at the first start, private to the user, the same at the
// next start, and in no log of either run.
TEST(StudioStartup, InstallationSecretStaysAndReachesNoLog) {
  Product first;
  first.secret_setting = false;
  ASSERT_TRUE(first.start_until_studio_runs());
  const fs::path file = first.app_data / "server-secret";
  const std::string secret = testing::read_file(file);
  EXPECT_EQ(secret.size(), 30u);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  auto status = first.close_main_window();
  ASSERT_TRUE(status && status->success()) << first.standard_error();

  Product second;
  second.secret_setting = false;
  second.use_data_of(first);
  ASSERT_TRUE(second.start_until_studio_runs());
  EXPECT_EQ(testing::read_file(file), secret);
  const std::string server_log = second.server_log();
  status = second.close_main_window();
  ASSERT_TRUE(status && status->success()) << second.standard_error();

  // Every log of the folder (shell.log holds both runs), and both runs' standard error.
  for (const auto& entry : fs::directory_iterator(first.app_data)) {
    if (entry.path().extension() != ".log" && !entry.path().string().ends_with(".log.1")) continue;
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(testing::read_file(entry.path()).find(secret), std::string::npos);
  }
  EXPECT_NE(server_log.find("listening on"), std::string::npos);
  EXPECT_EQ(server_log.find(secret), std::string::npos);
  EXPECT_EQ(first.standard_error().find(secret), std::string::npos);
  EXPECT_EQ(second.standard_error().find(secret), std::string::npos);
}

TEST(StudioStartup, KilledShellLeavesNoServer) {
  Product product;
  product.start();
  ASSERT_TRUE(testing::eventually([&] { return product.log_has("listening on"); }, 60s))
      << product.standard_error();
  const auto nodes = product.node_children();
  ASSERT_EQ(nodes.size(), 1u);
  ASSERT_EQ(::kill(static_cast<pid_t>(product.process->id()), SIGKILL), 0);
  auto status = product.exit_within(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(nodes[0]); }, 10s));
}

TEST(StudioStartup, ServerThatExitsGivesTheErrorPage) {
  Product product;
  // It exits only when the test says so, after the splash page has been seen.
  product.use_own_resources(
      "process.stdout.write('about to fail\\n');\n"
      "setInterval(() => { if (require('fs').existsSync('fail-now')) process.exit(1); }, 50);\n");
  product.start();
  // The splash page: dark, no text.
  EXPECT_TRUE(testing::eventually(
      [&] { return !product.main_window().empty() && product.bright_pixels() == 0; }, 60s));
  testing::write_file(product.own_resources() / "standalone" / "fail-now", "");
  const std::string failure =
      "Studio server startup failed: Bundled app server exited before it became ready: "
      "ExitStatus(ExitStatus(1))\n";
  ASSERT_TRUE(testing::eventually([&] { return product.log_has(failure); }, 60s))
      << product.standard_error();
  EXPECT_EQ(product.server_log(), "about to fail\n" + failure);
  // The error page's text is shown (the splash page has none).
  EXPECT_TRUE(testing::eventually([&] { return product.bright_pixels() > 200; }, 20s));
  // The window stays open until the user closes it.
  EXPECT_FALSE(product.exit_within(500ms));
  auto status = product.close_main_window();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(StudioStartup, MissingNodeStopsTheStartAndLeavesServerLog) {
  Product product;
  product.use_own_resources("require('http');\n", /*with_node=*/false);
  testing::write_file(product.app_data / "server.log", "output of an earlier run\n");
  product.start();
  auto status = product.exit_within(30s);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->success());
  const auto root = product.own_resources();
  EXPECT_NE(product.standard_error().find(
                fmt::format("Missing desktop resources: {} or {}", (root / "node").string(),
                            (root / "standalone" / "server.js").string())),
            std::string::npos)
      << product.standard_error();
  EXPECT_EQ(product.server_log(), "output of an earlier run\n");
}

// Whether the app server at 127.0.0.1:port answers the Studio page with 200.
bool studio_page_answers(uint16_t port) {
  try {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port});
    const std::string request = fmt::format(
        "GET /studio/video HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
    asio::write(socket, asio::buffer(request));
    std::string answer;
    std::error_code ec;
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    return answer.starts_with("HTTP/1.1 200 ");
  } catch (const std::exception&) {
    return false;
  }
}

// A second launch while Mervo Studio runs brings the running window to the front and ends with
// status 0, touching nothing: the first instance's server, port and server.log stay as they are.
TEST(StudioStartup, SecondLaunchRaisesTheFirstAndTouchesNothing) {
  Product first;
  ASSERT_TRUE(first.start_until_studio_runs());
  const auto nodes = first.node_children();
  ASSERT_EQ(nodes.size(), 1u);
  const std::string window = first.main_window();
  ASSERT_FALSE(window.empty());
  // Hidden, as a window behind others or minimised would be to the user.
  run("xdotool", {"windowunmap", "--sync", window});
  ASSERT_TRUE(testing::eventually([&] { return first.main_window().empty(); }, 10s));
  const std::string log_before = first.server_log();

  Product second;
  second.use_data_of(first);
  second.start();
  auto status = second.exit_within(30s);
  ASSERT_TRUE(status) << second.standard_error();
  EXPECT_TRUE(status->success()) << platform::describe(*status) << second.standard_error();
  EXPECT_NE(second.standard_error().find("Mervo Studio is already running"), std::string::npos)
      << second.standard_error();

  // The first window is shown again; its server still runs and answers; server.log is unchanged.
  EXPECT_TRUE(testing::eventually([&] { return first.main_window() == window; }, 10s));
  EXPECT_EQ(first.node_children(), nodes);
  EXPECT_TRUE(studio_page_answers(43175));
  EXPECT_EQ(first.server_log(), log_before);
  EXPECT_FALSE(first.exit_within(200ms));

  auto closed = first.close_main_window();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->success());
}

// Another Mervo Studio of this user with an app data folder of its own finds 43175 taken by the
// first one's server: the port release leaves that server alone, and the second one falls back
// to a port the system picks.
TEST(StudioStartup, PortReleaseNeverEndsTheServerOfARunningStudio) {
  Product first;
  ASSERT_TRUE(first.start_until_studio_runs());
  const auto nodes = first.node_children();
  ASSERT_EQ(nodes.size(), 1u);
  const std::string log_before = first.server_log();

  Product other;  // its own HOME and app data folder
  other.start();
  ASSERT_TRUE(testing::eventually([&] { return other.log_has("Studio page running at"); }, 90s))
      << other.server_log() << other.standard_error();
  EXPECT_NE(other.standard_error().find("Preferred port 43175 could not be bound"),
            std::string::npos);
  EXPECT_EQ(other.server_log().find("127.0.0.1:43175"), std::string::npos) << other.server_log();

  EXPECT_EQ(first.node_children(), nodes);
  EXPECT_TRUE(studio_page_answers(43175));
  EXPECT_EQ(first.server_log(), log_before);

  auto closed = other.close_main_window();
  ASSERT_TRUE(closed);
  closed = first.close_main_window();
  ASSERT_TRUE(closed);
}

// The app server exits after it was ready: the shell notes it in server.log and starts it again
// on the same port, and the page reaches it again.
TEST(StudioStartup, ServerThatExitsAfterReadyIsStartedAgain) {
  Product product;
  ASSERT_TRUE(product.start_until_studio_runs());
  const auto nodes = product.node_children();
  ASSERT_EQ(nodes.size(), 1u);
  ASSERT_EQ(::kill(static_cast<pid_t>(nodes[0]), SIGKILL), 0);

  ASSERT_TRUE(testing::eventually(
      [&] {
        return product.log_has(
            "Bundled app server exited: ExitStatus(signal: 9 (SIGKILL)); starting it again on "
            "127.0.0.1:43175 (1 of 3 within 60s)\nMervo Studio app server listening on "
            "http://127.0.0.1:43175 (pid");
      },
      60s))
      << product.server_log() << product.standard_error();
  const auto restarted = product.node_children();
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_NE(restarted[0], nodes[0]);
  EXPECT_TRUE(testing::eventually([] { return studio_page_answers(43175); }));
  EXPECT_EQ(product.server_log().find("startup failed"), std::string::npos);

  auto status = product.close_main_window();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(restarted[0]); }));
}

// A server that keeps exiting: started again three times, then the startup error page.
TEST(StudioStartup, ServerThatExitsFourTimesInAMinuteGivesTheErrorPage) {
  Product product;
  // Ready at once; once it has answered (the shell's readiness request), exits whenever the file
  // exit-now is there (it removes the file).
  product.use_own_resources(
      "const fs = require('fs');\n"
      "let answered = false;\n"
      "require('http').createServer((q, s) => { answered = true; s.end('ok'); })\n"
      "  .listen(Number(process.env.PORT), process.env.HOSTNAME, () => {\n"
      "    process.stdout.write(`up ${process.pid}\\n`);\n"
      "    setInterval(() => { if (answered && fs.existsSync('exit-now')) {"
      " fs.unlinkSync('exit-now'); process.exit(7); } }, 50);\n"
      "  });\n");
  product.start();
  const fs::path exit_now = product.own_resources() / "standalone" / "exit-now";
  auto ups = [&] {
    const std::string log = product.server_log();
    size_t n = 0;
    for (size_t at = log.find("up "); at != std::string::npos; at = log.find("up ", at + 1)) ++n;
    return n;
  };
  for (size_t n = 1; n <= 4; ++n) {
    ASSERT_TRUE(testing::eventually([&] { return ups() == n; }, 60s))
        << n << product.server_log() << product.standard_error();
    testing::write_file(exit_now, "");
  }
  const std::string failure =
      "Studio server startup failed: Bundled app server exited 4 times within 60s: "
      "ExitStatus(ExitStatus(7))\n";
  ASSERT_TRUE(testing::eventually([&] { return product.log_has(failure); }, 60s))
      << product.server_log();
  // ... the last restart line, the last server's line, the failure line.
  const std::string log = product.server_log();
  const size_t last_restart = log.rfind("(3 of 3 within 60s)\nup ");
  ASSERT_NE(last_restart, std::string::npos) << log;
  EXPECT_TRUE(log.ends_with(failure));
  EXPECT_EQ(log.find('\n', log.find('\n', last_restart) + 1) + 1, log.size() - failure.size())
      << log;
  // The error page's text is shown; no server is left.
  EXPECT_TRUE(testing::eventually([&] { return product.bright_pixels() > 200; }, 20s));
  EXPECT_TRUE(product.node_children().empty());
  auto status = product.close_main_window();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

// Where the start-up is when the close request arrives: how the test's app server behaves
// (see tests/fixtures/close_points_server.js), the mark it waits for (a file the server writes,
// or none for the window being shown) and a pause after the mark.
struct ClosePoint {
  const char* name;
  const char* mode;
  const char* mark;
  int after_ms;
};

const ClosePoint kClosePoints[] = {
    {"SplashAtOnce", "splash", "", 0},
    {"SplashSoon", "splash", "", 100},
    {"SplashServerStarted", "splash", "pid", 0},
    {"SplashFirstProbes", "splash", "pid", 300},
    {"SplashAfterASecond", "splash", "pid", 1000},
    {"SplashManyProbes", "splash", "pid", 2500},
    {"NavigationStarted", "slow-page", "page-requested", 0},
    {"NavigationSoon", "slow-page", "page-requested", 100},
    {"NavigationWaiting", "slow-page", "page-requested", 400},
    {"NavigationLong", "slow-page", "page-requested", 1000},
    {"NavigationLonger", "slow-page", "page-requested", 2500},
    {"FirstCommandAnswered", "studio", "first-command", 0},
    {"FirstCommandSoon", "studio", "first-command", 10},
    {"FirstCommandAfter50ms", "studio", "first-command", 50},
    {"FirstCommandAfter150ms", "studio", "first-command", 150},
    {"StudioAfterHalfASecond", "studio", "first-command", 500},
    {"StudioAfterASecond", "studio", "first-command", 1000},
    {"StudioAfterTwoSeconds", "studio", "first-command", 2000},
    {"StudioAfterThreeSeconds", "studio", "first-command", 3000},
    {"StudioAfterFiveSeconds", "studio", "first-command", 5000},
};

void PrintTo(const ClosePoint& point, std::ostream* out) {
  *out << point.name;
}

class CloseDuringStartup : public ::testing::TestWithParam<ClosePoint> {};

TEST_P(CloseDuringStartup, OneCloseRequestEndsTheProductAndItsServer) {
  const ClosePoint& point = GetParam();
  Product product;
  product.use_own_resources(testing::read_file(testing::fixture_path("close_points_server.js")));
  const fs::path server_dir = product.own_resources() / "standalone";
  testing::write_file(server_dir / "mode", point.mode);
  product.start();

  const std::string mark = point.mark;
  ASSERT_TRUE(testing::eventually(
      [&] {
        return !product.main_window().empty() && (mark.empty() || fs::exists(server_dir / mark));
      },
      60s))
      << "never reached: " << (mark.empty() ? "the window" : mark) << "\n"
      << product.server_log() << product.standard_error();
  if (mark == "first-command") {
    EXPECT_EQ(testing::read_file(server_dir / "first-command"), product.app_data.string());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(point.after_ms));

  auto status = product.close_main_window();
  ASSERT_TRUE(status) << "the product did not end after its close request\n"
                      << product.standard_error();
  EXPECT_TRUE(status->success()) << platform::describe(*status);

  // No app server is left: one that started has ended with the product.
  const std::string pid = testing::read_file(server_dir / "pid");
  if (!pid.empty()) {
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(std::stoll(pid)); }, 10s))
        << "app server " << pid << " outlived the product";
  }
}

INSTANTIATE_TEST_SUITE_P(Points, CloseDuringStartup, ::testing::ValuesIn(kClosePoints),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mervo
