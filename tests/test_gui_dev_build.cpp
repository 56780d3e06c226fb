// The development build against a web developer's own server, in the real window: the splash
// page until the server answers, the page calling commands, reloading itself as a hot reload
// does and calling again (events included), its own app data folder and title, no bundled app
// server; the engine's inspector from the page's context menu; and the shipped program, which
// ignores the same option and offers no inspector.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "json_lines.h"
#include "media_clips.h"
#include "node_fixture.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using testing::json;
using testing::Reports;
using namespace std::chrono_literals;

const fs::path kShippedExe = MERVO_STUDIO_EXE;
const fs::path kDevExe = MERVO_STUDIO_DEV_EXE;

std::string run(const std::string& program, std::vector<std::string> args) {
  return testing::command_output(program, std::move(args));
}

// One run of an executable of the build with a private HOME and data folder.
class ProgramRun {
  testing::TempDir tmp_;

 public:
  fs::path data = tmp_.path() / "data";
  std::unique_ptr<platform::Process> process;

  ProgramRun(const fs::path& exe, std::vector<std::string> args) {
    fs::create_directories(tmp_.path() / "home");
    platform::ProcessSpec spec;
    spec.program = exe;
    spec.args = std::move(args);
    spec.env = {{"HOME", (tmp_.path() / "home").string()}, {"XDG_DATA_HOME", data.string()}};
    auto err = platform::open_file(tmp_.path() / "stderr.txt", platform::OpenMode::truncate);
    EXPECT_TRUE(err);
    spec.stdout_spec = platform::StdioSpec::null();
    if (err) spec.stderr_spec = platform::StdioSpec::to_file(*err);
    spec.end_with_parent = true;
    auto started = platform::spawn(spec);
    EXPECT_TRUE(started) << started.error();
    if (started) process = std::move(*started);
  }
  ~ProgramRun() {
    if (process) {
      (void)process->kill();
      (void)process->wait();
    }
  }

  std::string standard_error() const { return testing::read_file(tmp_.path() / "stderr.txt"); }

  // The visible window of the process with exactly this title, or "".
  std::string window(const std::string& title) const {
    // xdotool takes a regular expression: the title's own brackets are escaped.
    std::string pattern = "^";
    for (char c : title) {
      if (std::string_view("()[]{}.*+?|^$\\").find(c) != std::string_view::npos) pattern += '\\';
      pattern += c;
    }
    std::istringstream ids(
        run("xdotool", {"search", "--all", "--onlyvisible", "--pid", std::to_string(process->id()),
                        "--name", pattern + "$"}));
    std::string id;
    ids >> id;
    return id;
  }

  // How many windows of the process are shown (a context menu is one more).
  size_t shown_windows() const {
    std::istringstream ids(run("xdotool", {"search", "--all", "--onlyvisible", "--pid",
                                           std::to_string(process->id()), "--name", ".*"}));
    size_t count = 0;
    for (std::string id; ids >> id;) ++count;
    return count;
  }

  // The share of the pixels of window `id` in the colour of tests/fixtures/solid_page_server.js's
  // page (#ff00ff), from 0 to 1.
  double solid_page_share(const std::string& id) const {
    const fs::path shot = tmp_.path() / "window.rgb";
    run("import", {"-silent", "-window", id, "-depth", "8", "rgb:" + shot.string()});
    const std::string rgb = testing::read_file(shot);
    if (rgb.size() < 3) return 0;
    size_t solid = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
      if (static_cast<unsigned char>(rgb[i]) > 240 && static_cast<unsigned char>(rgb[i + 1]) < 16 &&
          static_cast<unsigned char>(rgb[i + 2]) > 240)
        ++solid;
    return static_cast<double>(solid) / static_cast<double>(rgb.size() / 3);
  }

  // A right click in the page of window `id`, then the last item of the context menu it opens,
  // picked by keyboard as a user does (Up from none selected is the last item, then Return).
  // False when no menu opened.
  bool pick_last_context_menu_item(const std::string& id) const {
    const size_t before = shown_windows();
    run("xdotool", {"mousemove", "--window", id, "300", "300", "click", "3"});
    if (!testing::eventually([&] { return shown_windows() > before; }, 10s)) return false;
    run("xdotool", {"key", "Up", "Return"});
    return true;
  }

  // Closes the window as its close button does and gives the exit status.
  std::optional<platform::ExitStatus> close(const std::string& title) {
    std::string id;
    testing::eventually([&] { return !(id = window(title)).empty(); }, 10s);
    EXPECT_FALSE(id.empty()) << "no window \"" << title << "\"";
    if (auto sent = testing::send_close_request(id); !sent) ADD_FAILURE() << sent.error();
    return testing::exit_within(*process, 30s);
  }
};

bool has(const json& list, const std::string& value) {
  return list.is_array() && std::find(list.begin(), list.end(), value) != list.end();
}

TEST(DevBuild, PageOfTheDevServerCallsReloadsAndCallsAgain) {
  const fs::path clip = testing::clip("h264_silent");
  struct Case {
    const char* listen_on;
    const char* url;   // {} is the port
    const char* page;  // {} is the port
  } cases[] = {
      {"127.0.0.1", "http://localhost:{}", "http://localhost:{}/studio/video"},
      {"::1", "http://[::1]:{}/editor?tab=1", "http://[::1]:{}/editor?tab=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const uint16_t port = testing::free_port();
    const std::string url = fmt::format(fmt::runtime(c.url), port);
    const std::string page = fmt::format(fmt::runtime(c.page), port);

    // The shell first: it waits with the splash page until the server answers.
    ProgramRun dev(kDevExe, {"--dev-server", url});
    ASSERT_TRUE(dev.process);
    const std::string title = "Mervo Studio (development)";
    ASSERT_TRUE(testing::eventually([&] { return !dev.window(title).empty(); }, 30s))
        << dev.standard_error();
    std::this_thread::sleep_for(1500ms);
    ASSERT_FALSE(dev.process->try_wait().value_or(std::nullopt)) << dev.standard_error();

    Reports server(testing::start_node(testing::fixture_path("dev_server.js"),
                                       {c.listen_on, std::to_string(port), clip.string()}));
    const json second = server.wait_for(
        "report", [](const json& r) { return r.is_object() && r.value("round", 0) == 2; }, 90s);
    ASSERT_FALSE(second.is_null()) << dev.standard_error();
    const json first = server.wait_for(
        "report", [](const json& r) { return r.is_object() && r.value("round", 0) == 1; }, 1s);
    ASSERT_FALSE(first.is_null());

    const fs::path app_data = dev.data / "com.mervo.studio.dev";
    for (const json& report : {first["report"], second["report"]}) {
      SCOPED_TRACE(report.dump());
      EXPECT_FALSE(report.contains("error"));
      EXPECT_EQ(report.value("href", ""), page);
      EXPECT_EQ(report.value("bridge", ""), "object");
      EXPECT_EQ(report.value("appDataDir", ""), app_data.string());
    }
    EXPECT_EQ(first["report"].value("saved", ""),
              (app_data / "projects" / "dev round 1.json").string());
    EXPECT_TRUE(has(second["report"]["projects"], "dev round 1"));
    EXPECT_TRUE(has(second["report"]["projects"], "dev round 2"));
    // Events reach the reloaded page too.
    const json converted = second["report"]["converted"];
    EXPECT_EQ(converted.value("name", ""), clip.filename().string());
    EXPECT_GE(converted.value("events", 0), 1);
    EXPECT_EQ(converted.value("last", 0.0), 1.0);
    EXPECT_FALSE(fs::exists(dev.data / "com.mervo.studio")) << "the shipped app data folder";

    // No bundled app server was started for it.
    EXPECT_TRUE(testing::live_children(dev.process->id(), "node").empty());
    EXPECT_FALSE(fs::exists(app_data / "server.log"));

    auto status = dev.close(title);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << platform::describe(*status) << dev.standard_error();
  }
}

// The engine's developer tools, opened as a web developer does: a right click in the page and
// the context menu's last item, "Inspect Element" (WebKitGTK binds no key, neither
// Ctrl+Shift+I nor F12, to the inspector). The inspector opens docked in the window, over the
// lower part of the page, which then covers much less of the window. The shipped program's
// menu, if it shows one, ends otherwise (WebKitGTK's own: Reload): picked the same way, it
// leaves the page whole.
TEST(DevBuild, RightClickInspectElementOpensTheInspectorOnlyInTheDevelopmentBuild) {
  const uint16_t port = testing::free_port();
  Reports dev_server(
      testing::start_node(testing::fixture_path("solid_page_server.js"), {std::to_string(port)}));
  ASSERT_FALSE(dev_server
                   .wait_for(
                       "listening", [](auto&&) { return true; }, 10s)
                   .is_null());
  // The shipped program with the same page as its app server.
  testing::TempDir tmp;
  const fs::path shipped =
      testing::product_with_app_server(kShippedExe, tmp.path(), "solid_page_server.js");

  struct Case {
    const char* name;
    fs::path exe;
    std::vector<std::string> args;
    std::string title;
    bool inspector;
  };
  const Case cases[] = {
      {"development build",
       kDevExe,
       {"--dev-server", fmt::format("http://127.0.0.1:{}", port)},
       "Mervo Studio (development)",
       true},
      {"shipped program", shipped, {}, "Mervo Studio", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun program(c.exe, c.args);
    ASSERT_TRUE(program.process);
    std::string id;
    ASSERT_TRUE(testing::eventually([&] { return !(id = program.window(c.title)).empty(); }, 30s))
        << program.standard_error();
    ASSERT_TRUE(testing::eventually([&] { return program.solid_page_share(id) > 0.95; }, 60s))
        << "the page does not fill the window: " << program.solid_page_share(id)
        << program.standard_error();

    const bool menu = program.pick_last_context_menu_item(id);
    if (c.inspector) {
      ASSERT_TRUE(menu) << "no context menu opened";
      EXPECT_TRUE(testing::eventually([&] { return program.solid_page_share(id) < 0.8; }, 30s))
          << "no inspector over the page: " << program.solid_page_share(id);
    } else {
      // No engine menu at all in the shipped program: its Back would leave the Studio page.
      EXPECT_FALSE(menu) << "the engine's context menu opened";
      EXPECT_GT(program.solid_page_share(id), 0.95) << "something covers the page";
    }

    auto status = program.close(c.title);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << platform::describe(*status) << program.standard_error();
  }
}

TEST(DevBuild, TheShippedProgramIgnoresTheDevServerOption) {
  const uint16_t port = testing::free_port();
  Reports dev_server(testing::start_node(testing::fixture_path("dev_server.js"),
                                         {"127.0.0.1", std::to_string(port), "/none"}));
  ASSERT_FALSE(dev_server
                   .wait_for(
                       "listening", [](auto&&) { return true; }, 10s)
                   .is_null());

  ProgramRun shipped(kShippedExe,
                     {"--dev-server", fmt::format("http://localhost:{}", port), "--help"});
  ASSERT_TRUE(shipped.process);
  const fs::path log = shipped.data / "com.mervo.studio" / "server.log";
  const std::string shown = "Studio page running at http://127.0.0.1:43175/studio/video";
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::read_file(log).find(shown) != std::string::npos; }, 60s))
      << testing::read_file(log) << shipped.standard_error();
  EXPECT_FALSE(shipped.window("Mervo Studio").empty());
  EXPECT_FALSE(fs::exists(shipped.data / "com.mervo.studio.dev"));
  // The developer's server was never asked for anything.
  for (const json& line : dev_server.lines()) EXPECT_FALSE(line.contains("request")) << line;

  auto status = shipped.close("Mervo Studio");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << platform::describe(*status);
}

}  // namespace
}  // namespace mervo
