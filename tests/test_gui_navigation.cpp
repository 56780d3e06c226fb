// The real product's main window keeps to its own pages: other web addresses go to the user's
// browser (here the test's stand-in, support/test_browser.h), other schemes are refused and
// logged in shell.log, and no pop-up ever opens. When its web process dies (killed by the test)
// the Studio page comes back, three times in a minute, and then the startup error page shows;
// also when it dies while the Studio page is still loading.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "node_fixture.h"
#include "test_browser.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kBuiltExe = MERVO_STUDIO_EXE;

std::string run(const std::string& program, std::vector<std::string> args) {
  return testing::command_output(program, std::move(args));
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The product in a folder of the test's own, with tests/fixtures/navigation_page_server.js as
// its app server and the test browser as the desktop's default browser.
class Product {
  testing::TempDir tmp_;

 public:
  testing::TestBrowser browser = testing::register_test_browser(tmp_.path());
  fs::path app_data = browser.data_home / "com.mervo.studio";
  std::unique_ptr<platform::Process> process;

  Product() {
    (void)testing::product_with_app_server(kBuiltExe, tmp_.path(), "navigation_page_server.js");
  }

  // The app server never answers the engine's first request of the Studio page.
  void hold_first_page() {
    testing::write_file(
        tmp_.path() / "app" / "desktop-resources" / "standalone" / "hold-first-page", "");
  }
  ~Product() {
    if (process) {
      (void)process->kill();
      (void)process->wait();
    }
  }

  void start() {
    fs::create_directories(tmp_.path() / "home");
    platform::ProcessSpec spec;
    spec.program = tmp_.path() / "app" / "mervo-studio";
    spec.env = {{"HOME", (tmp_.path() / "home").string()},
                {"XDG_DATA_HOME", browser.data_home.string()},
                {"XDG_CONFIG_HOME", browser.config_home.string()}};
    auto err = platform::open_file(tmp_.path() / "stderr.txt", platform::OpenMode::truncate);
    ASSERT_TRUE(err);
    spec.stdout_spec = platform::StdioSpec::null();
    spec.stderr_spec = platform::StdioSpec::to_file(*err);
    spec.end_with_parent = true;
    auto started = platform::spawn(spec);
    ASSERT_TRUE(started) << started.error();
    process = std::move(*started);
  }

  std::string server_log() const { return testing::read_file(app_data / "server.log"); }
  std::string shell_log() const { return testing::read_file(app_data / "shell.log"); }
  std::string opened() const { return testing::read_file(browser.record); }
  std::string diagnostics() const {
    return "stderr: " + testing::read_file(tmp_.path() / "stderr.txt") +
           "\nserver.log: " + server_log() + "\nshell.log: " + shell_log() +
           "\nbrowser: " + opened();
  }
  bool server_says(const std::string& line) const {
    return testing::eventually([&] { return server_log().find(line + "\n") != std::string::npos; },
                               60s);
  }

  std::vector<std::string> windows() const {
    std::istringstream ids(run("xdotool", {"search", "--all", "--onlyvisible", "--pid",
                                           std::to_string(process->id()), "--name", ".*"}));
    std::vector<std::string> found;
    for (std::string id; ids >> id;) found.push_back(id);
    return found;
  }

  // A click into the middle of the main window (a user's gesture, which pop-ups need).
  void click() const {
    std::istringstream ids(
        run("xdotool", {"search", "--all", "--onlyvisible", "--pid", std::to_string(process->id()),
                        "--name", "^Mervo Studio$"}));
    std::string id;
    ids >> id;
    ASSERT_FALSE(id.empty()) << "the main window is not shown";
    run("xdotool", {"mousemove", "--window", id, "300", "300", "click", "1"});
  }

  // The engine's web processes below the product (found through /proc, any depth).
  std::vector<int64_t> web_processes() const {
    std::vector<int64_t> found, pending{process->id()};
    while (!pending.empty()) {
      const int64_t parent = pending.back();
      pending.pop_back();
      for (int64_t child : testing::live_children(parent)) {
        pending.push_back(child);
        if (testing::read_file(fs::path("/proc") / std::to_string(child) / "comm")
                .starts_with("WebKitWebProces"))
          found.push_back(child);
      }
    }
    return found;
  }
};

TEST(Navigation, OtherAddressesGoToTheBrowserOrAreRefusedAndThePageStays) {
  Product product;
  product.start();
  ASSERT_TRUE(product.server_says("report page shown")) << product.diagnostics();

  struct Step {
    std::vector<std::string> opened;   // what the browser has been given by the end of the step
    std::vector<std::string> refused;  // shell.log lines (starts) by the end of the step
  };
  const Step steps[] = {
      {{"http://example.invalid/by-window-open"},
       {"Refused navigation to http://example.invalid/in-a-frame (window \"main\") without a "
        "click"}},
      {{}, {"Refused a new window to javascript:"}},
      {{"http://example.invalid/by-blank-link"}, {}},
      // The engine itself already stops a web page's file: navigation; the page stays either way.
      {{"http://example.invalid/by-link"},
       {"Refused navigation to mervo-test:somewhere (window \"main\")"}},
  };
  std::string expected_opened;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i + 1);
    ASSERT_TRUE(testing::eventually([&] { return !product.windows().empty(); }, 30s));
    product.click();
    ASSERT_TRUE(product.server_says(fmt::format("report step {} done", i + 1)))
        << product.diagnostics();
    for (const auto& url : steps[i].opened) expected_opened += url + "\n";
    EXPECT_TRUE(testing::eventually([&] { return product.opened() == expected_opened; }))
        << product.diagnostics();
    for (const auto& line : steps[i].refused)
      EXPECT_TRUE(testing::eventually([&] {
        return product.shell_log().find("\n" + line) != std::string::npos;
      })) << line
          << "\nshell.log: " << product.shell_log();
  }
  // Never replaced, never a second window.
  EXPECT_EQ(count_of(product.server_log(), "report page shown"), 1u) << product.server_log();
  EXPECT_EQ(product.windows().size(), 1u);
  EXPECT_EQ(product.opened(), expected_opened);
}

// The window has asked for the Studio page and has not seen it commit (here: it cannot, its
// answer is held back) when the process dies: the Studio page comes back, not the splash page.
TEST(Navigation, AWebProcessThatDiesWhileTheStudioPageLoadsBringsItBack) {
  Product product;
  product.hold_first_page();
  product.start();
  ASSERT_TRUE(product.server_says("studio-load 2 held")) << product.diagnostics();
  std::vector<int64_t> pids;
  ASSERT_TRUE(testing::eventually([&] { return !(pids = product.web_processes()).empty(); }));
  for (int64_t pid : pids) ::kill(static_cast<pid_t>(pid), SIGKILL);
  EXPECT_TRUE(testing::eventually([&] {
    return count_of(product.shell_log(), "The web view's process of window \"main\" crashed") == 1;
  })) << product.shell_log();
  ASSERT_TRUE(product.server_says("report page shown")) << product.diagnostics();
  EXPECT_NE(product.shell_log().find("Bringing the page back: http://127.0.0.1:43175/studio/video"),
            std::string::npos)
      << product.shell_log();
}

TEST(Navigation, ADeadWebProcessBringsTheStudioPageBackThreeTimesAMinute) {
  Product product;
  product.start();
  ASSERT_TRUE(product.server_says("report page shown")) << product.diagnostics();
  for (int kill = 1; kill <= 4; ++kill) {
    SCOPED_TRACE(kill);
    std::vector<int64_t> pids;
    ASSERT_TRUE(testing::eventually([&] { return !(pids = product.web_processes()).empty(); }));
    for (int64_t pid : pids) ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_TRUE(testing::eventually([&] {
      return count_of(product.shell_log(), "The web view's process of window \"main\" crashed") ==
             static_cast<size_t>(kill);
    })) << product.shell_log();
    if (kill <= 3) {
      ASSERT_TRUE(testing::eventually([&] {
        return count_of(product.server_log(), "report page shown") == static_cast<size_t>(kill + 1);
      })) << product.diagnostics();
    }
  }
  EXPECT_TRUE(testing::eventually([&] {
    return product.shell_log().find("more than 3 times in 60 s: showing the startup error page") !=
           std::string::npos;
  })) << product.shell_log();
  // The Studio page does not come back a fourth time.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(count_of(product.server_log(), "report page shown"), 4u) << product.server_log();
}

}  // namespace
}  // namespace mervo
