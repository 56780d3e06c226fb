// The built product under a display: the main window at 1400 x 900, centred, no smaller than
// 1000 x 700, showing the splash page; the app data folder with projects and an empty
// server.log. The app server here is a script that never answers, so the splash page stays.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "test_support.h"

namespace mervo {
namespace {

std::string run(const std::string& program, std::vector<std::string> args) {
  return testing::command_output(program, std::move(args));
}

TEST(ProductWindow, SplashPageInA1400By900WindowAndAnEmptyServerLog) {
  testing::TempDir tmp;
  // An installation of our own: the executable with desktop resources beside it.
  const auto install = tmp.path() / "install";
  const auto resources = install / "desktop-resources";
  std::filesystem::create_directories(resources / "standalone");
  std::filesystem::copy_file(MERVO_STUDIO_EXE, install / "mervo-studio");
  std::string node = run("/bin/sh", {"-c", "command -v node"});
  node = node.substr(0, node.find('\n'));
  ASSERT_FALSE(node.empty());
  std::filesystem::create_symlink(node, resources / "node");
  testing::write_file(resources / "standalone" / "server.js", "setInterval(() => {}, 1000);\n");
  const auto data_home = tmp.path() / "data";

  platform::ProcessSpec spec;
  spec.program = install / "mervo-studio";
  spec.env = {{"HOME", tmp.path().string()}, {"XDG_DATA_HOME", data_home.string()}};
  spec.stdout_spec = platform::StdioSpec::null();
  spec.stderr_spec = platform::StdioSpec::pipe();
  spec.end_with_parent = true;
  auto shell = platform::spawn(spec);
  ASSERT_TRUE(shell) << shell.error();

  // Wait for the shell's window "Mervo Studio" at 1400x900.
  std::smatch m;
  std::string info;
  std::string window_id;
  const std::regex geometry(
      R"re(Absolute upper-left X:\s+(-?\d+)\s+Absolute upper-left Y:\s+(-?\d+)[\s\S]*Width: 1400\s+Height: 900)re");
  for (int i = 0; i < 200 && window_id.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string ids = run("/usr/bin/xdotool", {"search", "--pid", std::to_string((*shell)->id()),
                                               "--name", "^Mervo Studio$"});
    std::istringstream lines(ids);
    for (std::string id; std::getline(lines, id);) {
      info = run("/usr/bin/xwininfo", {"-id", id});
      if (std::regex_search(info, m, geometry)) {
        window_id = id;
        break;
      }
    }
  }
  ASSERT_FALSE(window_id.empty()) << info;
  const int x = std::stoi(m[1]), y = std::stoi(m[2]);
  // Centred on the 1920 x 1080 screen (a window manager may add a frame; there is none here).
  EXPECT_NEAR(x, (1920 - 1400) / 2, 2);
  EXPECT_NEAR(y, (1080 - 900) / 2, 2);
  const std::string hints = run("/usr/bin/xprop", {"-id", window_id, "WM_NORMAL_HINTS"});
  EXPECT_NE(hints.find("minimum size: 1000 by 700"), std::string::npos) << hints;

  // The splash page's dark background (#0f172a) fills the window once it has loaded.
  std::string pixel;
  for (int i = 0; i < 100; ++i) {
    pixel = run("/usr/bin/import",
                {"-window", "root", "-crop",
                 "1x1+" + std::to_string(x + 50) + "+" + std::to_string(y + 50), "txt:-"});
    if (pixel.find("srgb(15,23,42)") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(pixel.find("srgb(15,23,42)"), std::string::npos) << pixel;

  const auto app_data = data_home / "com.mervo.studio";
  EXPECT_TRUE(std::filesystem::is_directory(app_data / "projects"));
  EXPECT_TRUE(std::filesystem::is_regular_file(app_data / "server.log"));
  EXPECT_EQ(std::filesystem::file_size(app_data / "server.log"), 0u);

  // Closing the window (and the server with it) is covered by the Studio start-up tests: under
  // Xvfb, a close request that arrives while the splash page animates is at times never
  // delivered to the window, so this test ends the shell itself.
  (void)(*shell)->kill();
  (void)(*shell)->wait();
}

}  // namespace
}  // namespace mervo
