// The app data folder, server.log and the startup failure line.
#include <gtest/gtest.h>

#include "main/app_data.h"
#include "main/startup_pages.h"
#include "test_support.h"

namespace mervo {
namespace {

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(StartupLog, EmptiedAtEveryStartAndBothHandlesShareOnePosition) {
  testing::TempDir tmp;
  testing::write_file(tmp.path() / "server.log", "output of the previous run\n");
  auto log = open_startup_log(tmp.path());
  ASSERT_TRUE(log) << log.error();
  EXPECT_EQ(testing::read_file(tmp.path() / "server.log"), "");
  ASSERT_TRUE(log->out->write_all(bytes("out1 ")));
  ASSERT_TRUE(log->err->write_all(bytes("err1 ")));
  ASSERT_TRUE(log->out->write_all(bytes("out2")));
  EXPECT_EQ(testing::read_file(tmp.path() / "server.log"), "out1 err1 out2");

  auto missing_folder = open_startup_log(tmp.path() / "nope");
  ASSERT_FALSE(missing_folder);
  EXPECT_NE(missing_folder.error().find("(os error 2)"), std::string::npos)
      << missing_folder.error();
}

TEST(StartupLog, FailureLineIsAppendedWithALineFeedOnly) {
  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  auto dir = *app.app_data_dir();
  std::filesystem::create_directories(dir);
  // No server.log yet: created.
  record_startup_failure(app, "first");
  EXPECT_EQ(testing::read_file(dir / "server.log"), "Studio server startup failed: first\n");
  // After a partial line of the server, the failure line continues it.
  testing::write_file(dir / "server.log", "listening on 127.0.0.1:43175\npartial");
  record_startup_failure(app, "Bundled app server exited before it became ready: x");
  EXPECT_EQ(testing::read_file(dir / "server.log"),
            "listening on 127.0.0.1:43175\npartialStudio server startup failed: Bundled app server "
            "exited before it became ready: x\n");
}

TEST(StartupLog, FailuresToRecordGoToStandardError) {
  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  app.app_data_error = "no roaming folder";
  ::testing::internal::CaptureStderr();
  record_startup_failure(app, "timeout");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Studio server startup failed: timeout; failed to resolve app data folder: no roaming "
            "folder\n");

  app.app_data_error.reset();
  std::filesystem::create_directories(*app.app_data_dir() / "server.log");  // a folder
  ::testing::internal::CaptureStderr();
  record_startup_failure(app, "timeout");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Studio server startup failed: timeout; failed to open server.log: "))
      << err;
  EXPECT_TRUE(err.ends_with("(os error 21)\n")) << err;
}

TEST(StartupPages, UrlsAndNavigation) {
  EXPECT_EQ(kSplashPageUrl.size(), 798u);
  EXPECT_EQ(kStartupErrorPageUrl.size(), 559u);
  EXPECT_EQ(studio_url("127.0.0.1:43175"), "http://127.0.0.1:43175/studio/video");

  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  ASSERT_TRUE(show_splash_page(app));
  open_studio(app, "127.0.0.1:50123");
  show_startup_error_page(app);
  EXPECT_EQ(app.main_window->navigations(),
            (std::vector<std::string>{kSplashPageUrl, "http://127.0.0.1:50123/studio/video",
                                      kStartupErrorPageUrl}));
  // Without a window "main" nothing happens and nothing is reported.
  testing::FakeApp windowless(tmp.path());
  windowless.has_main_window = false;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(show_splash_page(windowless));
  open_studio(windowless, "127.0.0.1:1");
  show_startup_error_page(windowless);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(windowless.main_window->navigations().empty());
  // An address that does not make a URL is reported, the splash page stays.
  testing::FakeApp broken(tmp.path());
  ::testing::internal::CaptureStderr();
  open_studio(broken, "127.0.0.1:99999");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to build Studio URL after startup: invalid port number\n");
  EXPECT_TRUE(broken.main_window->navigations().empty());
}

}  // namespace
}  // namespace mervo
