// The app server launch: command line, working folder, environment and output into server.log,
// with a real node script standing in for the server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "node_fixture.h"
#include "platform/conventions.h"
#include "project_test_util.h"
#include "server/server_process.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;

// Compares a vector of pairs, so the order counts as well as the values. The one secret must
// appear under both of its names, and the data path is used as text for the three folders.
TEST(ServerLaunch, EnvironmentInOrder) {
  const fs::path data = "/data/com.mervo.studio";
  auto env = server_environment(ServerAddress{"127.0.0.1", 50007}, data, "s3");
  EXPECT_EQ(env, (std::vector<std::pair<std::string, std::string>>{
                     {"HOSTNAME", "127.0.0.1"},
                     {"PORT", "50007"},
                     {"NEXT_TELEMETRY_DISABLED", "1"},
                     {"NEXTAUTH_SECRET", "s3"},
                     {"AUTH_SECRET", "s3"},
                     {"TURSO_DATABASE_URL", "file:./dev.db"},
                     {"MERVO_DESKTOP_BUILD", "1"},
                     {"MERVO_MEDIA_DIR", (data / "studio-media").string()},
                     {"MERVO_AUDIO_DIR", (data / "studio-audio-cache").string()},
                     {"MERVO_SOUND_DIR", (data / "studio-sounds").string()},
                 }));
}

TEST(ServerLaunch, RealProcessWritesIntoServerLog) {
  if (testing::under_wine()) GTEST_SKIP() << "node.exe stops at its start under Wine 8";
  testing::TempDir tmp;
  const fs::path root = tmp.path() / "desktop-resources";
  fs::create_directories(root / "standalone");
  // The build's node, beside the executable ("node" links to the system's; "node.exe").
  const fs::path node = fs::path(MERVO_STUDIO_EXE).parent_path() / "desktop-resources" /
                        ("node" + std::string(platform::kExeSuffix));
  fs::copy_file(testing::fixture_path("env_report_server.js"), root / "standalone" / "server.js");
  const fs::path app_data = tmp.path() / "data" / "com.mervo.studio";
  fs::create_directories(app_data);
  // The launch must start with a fresh log: were this line kept, it would come first and the JSON
  // parse of the first line below would fail.
  testing::write_file(app_data / "server.log", "output of an earlier run\n");

  const std::string secret = "launch-test-secret-7f3a9c21d4e8";
  DesktopResources resources{node, root / "standalone", root / "standalone" / "server.js"};
  auto log = open_startup_log(app_data);
  ASSERT_TRUE(log) << log.error();
  // The settings last just for the launch and are undone when the lambda returns. Two of them give
  // values that the server's own environment must replace: an inherited NEXTAUTH_SECRET or media
  // folder would show up in the report.
  auto server = [&] {
    testing::ScopedEnv setting("MERVO_AUTH_SECRET", secret);
    testing::ScopedEnv inherited_secret("NEXTAUTH_SECRET", "inherited");
    testing::ScopedEnv inherited_media("MERVO_MEDIA_DIR", "/inherited");
    return launch_app_server(resources, ServerAddress{"127.0.0.1", 50007}, app_data, *log, secret);
  }();
  ASSERT_TRUE(server) << server.error();
  // The launch needed these two outputs; the test drops them before it waits and reads the file.
  log->out.reset();
  log->err.reset();
  // The log is read after the server has ended, so its last lines are in the file.
  auto status = (*server)->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());

  const std::string text = testing::read_file(app_data / "server.log");
  // The script's first line is its JSON report and the rest is plain text. The newline splits the
  // two, and it must exist before the position is used.
  const size_t first_end = text.find('\n');
  ASSERT_NE(first_end, std::string::npos) << text;
  // Both streams go into the same file, in the order in which the script wrote them.
  EXPECT_EQ(text.substr(first_end + 1),
            "a line on standard error\na last line on standard output\n");
  auto report = nlohmann::json::parse(text.substr(0, first_end));
  // The script's path is the one argument, so no further options may slip into the command line.
  EXPECT_EQ(report["argv"], nlohmann::json::array({(root / "standalone" / "server.js").string()}));
  EXPECT_EQ(report["cwd"], (root / "standalone").string());
  // JSON objects compare without regard to order, so this checks names and values; the order is
  // left to the test above.
  EXPECT_EQ(report["env"], nlohmann::json({
                               {"HOSTNAME", "127.0.0.1"},
                               {"PORT", "50007"},
                               {"NEXT_TELEMETRY_DISABLED", "1"},
                               {"TURSO_DATABASE_URL", "file:./dev.db"},
                               {"MERVO_DESKTOP_BUILD", "1"},
                               {"MERVO_MEDIA_DIR", (app_data / "studio-media").string()},
                               {"MERVO_AUDIO_DIR", (app_data / "studio-audio-cache").string()},
                               {"MERVO_SOUND_DIR", (app_data / "studio-sounds").string()},
                           }));
  // The report describes the secret by its length and by comparisons, without the value itself.
  // That makes the search of the whole log below meaningful: a hit there would be a leak.
  EXPECT_EQ(report["secretLength"], secret.size());
  EXPECT_EQ(report["secretsEqual"], true);
  EXPECT_EQ(report["secretIsSetting"], true);
  EXPECT_EQ(text.find(secret), std::string::npos);
  // The three folders are named, not created.
  EXPECT_FALSE(fs::exists(app_data / "studio-media"));
}

}  // namespace
}  // namespace mervo
