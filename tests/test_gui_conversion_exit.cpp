// The real product closed while it converts a video: its ffmpeg ends with it, and what the
// conversion had written goes at the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "media/media_store.h"
#include "media_clips.h"
#include "node_fixture.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kBuiltExe = MERVO_STUDIO_EXE;

TEST(ConversionAtExit, ClosingTheWindowEndsFfmpegAndTheNextStartRemovesItsFile) {
  const fs::path source = testing::clip("h264_long");
  testing::TempDir tmp;
  // A copy of the product beside desktop resources of the test's own: node, a server whose page
  // converts `source` at once, and tools whose conversions run at the video's own pace.
  const fs::path app = tmp.path() / "app";
  const fs::path resources = app / "desktop-resources";
  fs::create_directories(resources / "standalone");
  fs::copy_file(kBuiltExe, app / "mervo-studio");
  fs::create_symlink(kBuiltExe.parent_path() / "desktop-resources" / "node", resources / "node");
  fs::copy_file(testing::fixture_path("convert_page_server.js"),
                resources / "standalone" / "server.js");
  testing::ScriptedTools tools(resources / "ffmpeg" / "bin");
  tools.set_listing("libx264");
  tools.slow_conversions();
  const fs::path store = media_store_dir(tmp.path() / "data" / "com.mervo.studio");
  fs::create_directories(tmp.path() / "home");

  auto start = [&] {
    platform::ProcessSpec spec;
    spec.program = app / "mervo-studio";
    spec.env = {{"HOME", (tmp.path() / "home").string()},
                {"XDG_DATA_HOME", (tmp.path() / "data").string()},
                {"MERVO_TEST_SOURCE", source.string()}};
    spec.stdout_spec = platform::StdioSpec::null();
    spec.stderr_spec = platform::StdioSpec::null();
    spec.end_with_parent = true;
    auto started = platform::spawn(spec);
    EXPECT_TRUE(started) << started.error();
    return started ? std::move(*started) : nullptr;
  };
  auto product = start();
  ASSERT_TRUE(product);
  const bool converting = testing::eventually(
      [&] { return fs::exists(tools.ffmpeg_pid_file()) && !testing::stored_files(store).empty(); },
      120s);
  if (!converting) (void)product->kill();
  ASSERT_TRUE(converting) << "the page's conversion did not start";
  const auto ffmpeg = static_cast<pid_t>(std::stol(testing::read_file(tools.ffmpeg_pid_file())));
  const auto partial = testing::stored_files(store);

  // Closed the way the window's close button closes it.
  std::istringstream ids(testing::command_output(
      "xdotool", {"search", "--all", "--onlyvisible", "--pid", std::to_string(product->id()),
                  "--name", "^Mervo Studio$"}));
  std::string window;
  ids >> window;
  ASSERT_FALSE(window.empty());
  auto sent = testing::send_close_request(window);
  ASSERT_TRUE(sent) << sent.error();
  const bool exited = testing::eventually(
      [&] {
        auto status = product->try_wait();
        return status && status->has_value();
      },
      30s);
  if (!exited) (void)product->kill();
  ASSERT_TRUE(exited) << "the product did not end";
  const bool ended = testing::eventually([&] { return !testing::process_alive(ffmpeg); }, 30s);
  if (!ended) ::kill(ffmpeg, SIGKILL);  // this test's own grandchild
  EXPECT_TRUE(ended) << "ffmpeg outlived the product";

  // Only the partial file is left, and the next start removes it.
  ASSERT_FALSE(partial.empty());
  for (const auto& file : partial) {
    EXPECT_TRUE(file.filename().string().ends_with(kPartialVideoSuffix)) << file;
    EXPECT_TRUE(fs::exists(file)) << file;
  }
  auto next = start();
  ASSERT_TRUE(next);
  EXPECT_TRUE(testing::eventually(
      [&] {
        for (const auto& file : partial)
          if (fs::exists(file)) return false;
        return true;
      },
      60s));
  (void)next->kill();
  (void)next->wait();
}

}  // namespace
}  // namespace mervo
