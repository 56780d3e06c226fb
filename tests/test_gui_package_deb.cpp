// The Debian package as a user meets it: unpacked into a temporary root (dpkg-deb -x), it holds
// the program with desktop-resources under usr/lib/mervo-studio (node and FFmpeg linked, by
// relative links, to the system's programs in usr/bin), the command on PATH, the menu entry, the
// icons and the AppStream metadata, and declares the programs and libraries it needs; started
// from that root, directly or through the menu entry's Exec line, the program finds the
// package's resources and shows the Studio page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "node_fixture.h"
#include "platform/process.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kDeb = MERVO_DEB;
const fs::path kLib = "usr/lib/mervo-studio";

// The package unpacked into a temporary root, once for the whole suite.
class DebPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new testing::TempDir();
    const std::string out = testing::command_output(
        "/bin/sh",
        {"-c", "dpkg-deb -x \"$0\" \"$1\" && echo unpacked", kDeb.string(), root().string()});
    ASSERT_EQ(out, "unpacked\n") << kDeb;
    // The programs the package depends on, where an installed system has them: the package's
    // relative links to usr/bin lead to this system's node and FFmpeg.
    for (const char* program : {"node", "ffmpeg", "ffprobe"}) {
      std::error_code ec;
      fs::create_symlink(fs::path("/usr/bin") / program, root() / "usr/bin" / program, ec);
      ASSERT_FALSE(ec) << program << ": " << ec.message();
    }
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  static fs::path root() { return root_->path() / "root"; }

 private:
  static inline testing::TempDir* root_ = nullptr;
};

TEST_F(DebPackage, InstallsTheProgramItsResourcesMenuEntryIconsAndMetadata) {
  enum class Kind { program, file, link_to };
  struct Case {
    fs::path path;
    Kind kind;
    std::string target = {};  // link_to: what the link says (relative) and
    fs::path leads_to = {};   // where that is in the package's root
  } cases[] = {
      {kLib / "mervo-studio", Kind::program},
      {"usr/bin/mervo-studio", Kind::link_to, "../lib/mervo-studio/mervo-studio",
       kLib / "mervo-studio"},
      {kLib / "desktop-resources/node", Kind::link_to, "../../../bin/node", "usr/bin/node"},
      {kLib / "desktop-resources/ffmpeg/bin/ffmpeg", Kind::link_to, "../../../../../bin/ffmpeg",
       "usr/bin/ffmpeg"},
      {kLib / "desktop-resources/ffmpeg/bin/ffprobe", Kind::link_to, "../../../../../bin/ffprobe",
       "usr/bin/ffprobe"},
      {kLib / "desktop-resources/standalone/server.js", Kind::file},
      {kLib / "desktop-resources/standalone/studio/index.html", Kind::file},
      {"usr/share/applications/mervo-studio.desktop", Kind::file},
      {"usr/share/metainfo/com.mervo.studio.metainfo.xml", Kind::file},
      {"usr/share/icons/hicolor/scalable/apps/mervo-studio.svg", Kind::file},
      {"usr/share/doc/mervo-studio/copyright", Kind::file},
      {"usr/share/doc/mervo-studio/changelog.gz", Kind::file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const fs::path path = root() / c.path;
    std::error_code ec;
    switch (c.kind) {
      case Kind::program:
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path, ec)));
        EXPECT_EQ(::access(path.c_str(), X_OK), 0);
        break;
      case Kind::file:
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path, ec)));
        EXPECT_EQ(::access(path.c_str(), X_OK), -1) << "a data file is not executable";
        break;
      case Kind::link_to:
        EXPECT_EQ(fs::read_symlink(path, ec), c.target);
        EXPECT_EQ((path.parent_path() / c.target).lexically_normal(), root() / c.leads_to);
        break;
    }
  }
  // The program the package ships is the build's (without its debugging information).
  const std::string sections = testing::command_output(
      "/usr/bin/objdump", {"-h", (root() / kLib / "mervo-studio").string()});
  EXPECT_NE(sections.find(".text"), std::string::npos);
  EXPECT_EQ(sections.find(".debug_info"), std::string::npos);
  for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
    const auto icon =
        root() / fmt::format("usr/share/icons/hicolor/{0}x{0}/apps/mervo-studio.png", size);
    const std::string info = testing::command_output("/usr/bin/identify", {icon.string()});
    EXPECT_NE(info.find(fmt::format(" PNG {0}x{0} ", size)), std::string::npos) << info;
  }
}

TEST_F(DebPackage, DeclaresTheProgramsAndLibrariesItNeeds) {
  const std::string depends =
      testing::command_output("/usr/bin/dpkg-deb", {"-f", kDeb.string(), "Depends"});
  for (const std::string needed :
       {"nodejs", "ffmpeg", "libwebkit2gtk-4.1-0", "libgtk-3-0", "libglib2.0-0", "libc6"}) {
    SCOPED_TRACE(needed);
    EXPECT_TRUE(std::regex_search(depends, std::regex("(^|, )" + needed + "( \\(|,|\n|$)")))
        << depends;
  }
  EXPECT_EQ(testing::command_output("/usr/bin/dpkg-deb", {"-f", kDeb.string(), "Version"}),
            std::string(MERVO_VERSION) + "\n");
}

// The command the menu entry runs: its Exec line without field codes.
std::vector<std::string> desktop_exec(const fs::path& entry) {
  std::istringstream lines(testing::read_file(entry));
  std::vector<std::string> words;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Exec=")) continue;
    std::istringstream parts(line.substr(5));
    for (std::string word; parts >> word;)
      if (!(word.size() == 2 && word[0] == '%')) words.push_back(word);
    break;
  }
  return words;
}

TEST_F(DebPackage, StartedFromTheUnpackedRootShowsTheStudioPage) {
  const auto exec = desktop_exec(root() / "usr/share/applications/mervo-studio.desktop");
  ASSERT_FALSE(exec.empty());
  const std::string path = (root() / "usr/bin").string() + ":" + std::getenv("PATH");
  struct Case {
    std::string how;
    fs::path program;
    std::vector<std::string> args;
  } cases[] = {
      {"the program in usr/lib/mervo-studio", root() / kLib / "mervo-studio", {}},
      // As a desktop starts a menu entry: the Exec line's command looked up on PATH.
      {"the menu entry's Exec line", "/bin/sh", {"-c", "PATH=\"$0\" exec \"$@\"", path, exec[0]}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.how);
    c.args.insert(c.args.end(), exec.begin() + 1, exec.end());
    testing::TempDir home;
    const fs::path app_data = home.path() / "data" / "com.mervo.studio";
    platform::ProcessSpec spec;
    spec.program = c.program;
    spec.args = c.args;
    spec.env = {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home.path() / "data").string()}};
    spec.stdout_spec = platform::StdioSpec::null();
    spec.stderr_spec = platform::StdioSpec::pipe();
    spec.end_with_parent = true;
    auto studio = platform::spawn(spec);
    ASSERT_TRUE(studio) << studio.error();

    const std::regex shown(
        "Studio page running at http://127\\.0\\.0\\.1:[0-9]+/studio/video; "
        "desktop bridge available; app data folder " +
        app_data.string());
    std::string log;
    EXPECT_TRUE(testing::eventually(
        [&] { return std::regex_search(log = testing::read_file(app_data / "server.log"), shown); },
        60s))
        << log;
    // The app server is the package's: the system's node running the package's server.js.
    const auto nodes = testing::live_children((*studio)->id(), "node");
    ASSERT_EQ(nodes.size(), 1u);
    std::string command_line = testing::read_file(fmt::format("/proc/{}/cmdline", nodes[0]));
    std::replace(command_line.begin(), command_line.end(), '\0', ' ');
    EXPECT_NE(
        command_line.find((root() / kLib / "desktop-resources/standalone/server.js").string()),
        std::string::npos)
        << command_line;
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", nodes[0])),
              fs::canonical("/usr/bin/node"));

    (void)(*studio)->kill();
    (void)(*studio)->wait();
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(nodes[0]); }));
  }
}

}  // namespace
}  // namespace mervo
