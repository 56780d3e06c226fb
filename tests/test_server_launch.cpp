// The app server launch: command line, working folder, environment and output into server.log,
// with a real node script standing in for the server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "node_fixture.h"
#include "server/server_process.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;

TEST(ServerLaunch, EnvironmentInOrder) {
  auto env = server_environment(ServerAddress{"127.0.0.1", 50007}, "/data/com.mervo.studio", "s3");
  EXPECT_EQ(env, (std::vector<std::pair<std::string, std::string>>{
                     {"HOSTNAME", "127.0.0.1"},
                     {"PORT", "50007"},
                     {"NEXT_TELEMETRY_DISABLED", "1"},
                     {"NEXTAUTH_SECRET", "s3"},
                     {"AUTH_SECRET", "s3"},
                     {"TURSO_DATABASE_URL", "file:./dev.db"},
                     {"MERVO_DESKTOP_BUILD", "1"},
                     {"MERVO_MEDIA_DIR", "/data/com.mervo.studio/studio-media"},
                     {"MERVO_AUDIO_DIR", "/data/com.mervo.studio/studio-audio-cache"},
                     {"MERVO_SOUND_DIR", "/data/com.mervo.studio/studio-sounds"},
                 }));
}

TEST(ServerLaunch, SecretSetting) {
  ::unsetenv("MERVO_AUTH_SECRET");
  EXPECT_EQ(auth_secret(), kDefaultAuthSecret);
  ::setenv("MERVO_AUTH_SECRET", "", 1);
  EXPECT_EQ(auth_secret(), kDefaultAuthSecret);
  ::setenv("MERVO_AUTH_SECRET", "from-the-setting", 1);
  EXPECT_EQ(auth_secret(), "from-the-setting");
  ::unsetenv("MERVO_AUTH_SECRET");
}

TEST(ServerLaunch, RealProcessWritesIntoServerLog) {
  testing::TempDir tmp;
  const fs::path root = tmp.path() / "desktop-resources";
  fs::create_directories(root / "standalone");
  fs::create_symlink(fs::path(MERVO_STUDIO_EXE).parent_path() / "desktop-resources" / "node",
                     root / "node");
  fs::copy_file(testing::fixture_path("env_report_server.js"), root / "standalone" / "server.js");
  const fs::path app_data = tmp.path() / "data" / "com.mervo.studio";
  fs::create_directories(app_data);
  testing::write_file(app_data / "server.log", "output of an earlier run\n");

  const std::string secret = "launch-test-secret-7f3a9c21d4e8";
  ::setenv("MERVO_AUTH_SECRET", secret.c_str(), 1);
  ::setenv("NEXTAUTH_SECRET", "inherited", 1);
  ::setenv("MERVO_MEDIA_DIR", "/inherited", 1);

  DesktopResources resources{root / "node", root / "standalone", root / "standalone" / "server.js"};
  auto log = open_startup_log(app_data);
  ASSERT_TRUE(log) << log.error();
  auto server = launch_app_server(resources, ServerAddress{"127.0.0.1", 50007}, app_data, *log);
  ::unsetenv("MERVO_AUTH_SECRET");
  ::unsetenv("NEXTAUTH_SECRET");
  ::unsetenv("MERVO_MEDIA_DIR");
  ASSERT_TRUE(server) << server.error();
  log->out.reset();
  log->err.reset();
  auto status = (*server)->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());

  const std::string text = testing::read_file(app_data / "server.log");
  const size_t first_end = text.find('\n');
  ASSERT_NE(first_end, std::string::npos) << text;
  EXPECT_EQ(text.substr(first_end + 1),
            "a line on standard error\na last line on standard output\n");
  auto report = nlohmann::json::parse(text.substr(0, first_end));
  EXPECT_EQ(report["argv"], nlohmann::json::array({(root / "standalone" / "server.js").string()}));
  EXPECT_EQ(report["cwd"], (root / "standalone").string());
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
  EXPECT_EQ(report["secretLength"], secret.size());
  EXPECT_EQ(report["secretsEqual"], true);
  EXPECT_EQ(report["secretIsSetting"], true);
  EXPECT_EQ(text.find(secret), std::string::npos);
  // The three folders are named, not created.
  EXPECT_FALSE(fs::exists(app_data / "studio-media"));
}

}  // namespace
}  // namespace mervo
