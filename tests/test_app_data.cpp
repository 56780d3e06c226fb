// The app data folder, server.log and the startup failure line.
#include <gtest/gtest.h>

#include "server/server_log.h"
#include "server/startup_pages.h"
#include "test_support.h"

namespace mervo {
namespace {

// A view of the characters, not a copy, so the text must outlive the call; the string literals
// passed here do. The length comes from the string_view, so no terminator is written.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Opened without a mode, the log starts empty. A shared position matters because the two streams
// of one process write in turn: with a position each, "err1 " would overwrite "out1 " at offset 0,
// and the file would end as "err1 out2".
TEST(StartupLog, EmptiedAtEveryStartAndBothHandlesShareOnePosition) {
  testing::TempDir tmp;
  testing::write_file(tmp.path() / "server.log", "output of the previous run\n");
  auto log = open_startup_log(tmp.path());
  ASSERT_TRUE(log) << log.error();
  // Read before the first write, which shows that opening alone empties the file.
  EXPECT_EQ(testing::read_file(tmp.path() / "server.log"), "");
  ASSERT_TRUE(log->out->write_all(bytes("out1 ")));
  ASSERT_TRUE(log->err->write_all(bytes("err1 ")));
  ASSERT_TRUE(log->out->write_all(bytes("out2")));
  EXPECT_EQ(testing::read_file(tmp.path() / "server.log"), "out1 err1 out2");

  // The folder has to exist beforehand; opening the log does not create it but fails. The message
  // is searched for and not compared whole, so the text around it is left open.
  auto missing_folder = open_startup_log(tmp.path() / "nope");
  ASSERT_FALSE(missing_folder);
  EXPECT_NE(missing_folder.error().message.find(testing::missing_folder_error().message),
            std::string::npos)
      << missing_folder.error();
}

TEST(StartupLog, FailureLineIsAppendedWithALineFeedOnly) {
  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  auto dir = *app.app_data_dir();
  // Makes only the folder, so that the file itself is left for record_startup_failure to create.
  std::filesystem::create_directories(dir);
  // No server.log yet: created.
  record_startup_failure(app, "first");
  EXPECT_EQ(testing::read_file(dir / "server.log"), "Studio server startup failed: first\n");
  // After a partial line of the server, the failure line continues it.
  testing::write_file(dir / "server.log", "listening on 127.0.0.1:43175\npartial");
  // No line break is put in front of the message, so it runs on directly after "partial". Only the
  // end of the line is the shell's own.
  record_startup_failure(app, "Bundled app server exited before it became ready: x");
  EXPECT_EQ(testing::read_file(dir / "server.log"),
            "listening on 127.0.0.1:43175\npartialStudio server startup failed: Bundled app server "
            "exited before it became ready: x\n");
}

TEST(StartupLog, AppendedByARestartedServer) {
  testing::TempDir tmp;
  testing::write_file(tmp.path() / "server.log", "first server\n");
  // With append the old content stays, and both handles continue behind it: "first server\n" takes
  // 13 bytes, so "out " starts at offset 13 and "err\n" at 17.
  auto log = open_startup_log(tmp.path(), StartupLogStart::append);
  ASSERT_TRUE(log) << log.error();
  ASSERT_TRUE(log->out->write_all(bytes("out ")));
  ASSERT_TRUE(log->err->write_all(bytes("err\n")));
  EXPECT_EQ(testing::read_file(tmp.path() / "server.log"), "first server\nout err\n");
}

// What the shell writes into server.log stays one line: every line break and control of
// Unicode becomes a space, ill-formed UTF-8 becomes U+FFFD, other text stays as it is.
TEST(StartupLog, ShellLinesCannotBreakOrColourTheLog) {
  const struct {
    // A std::string and not a char pointer, because one input contains a NUL. Its length of 8 is
    // given explicitly: three letters, the NUL and four letters.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text, caf\xC3\xA9 \xF0\x9F\x8E\xAC", "plain text, caf\xC3\xA9 \xF0\x9F\x8E\xAC"},
      {"a\nb\rc\td\x1B[31me\x7F", "a b c d [31me "},
      {std::string("nul\0byte", 8), "nul byte"},
      {"next\xC2\x85line", "next line"},                 // U+0085
      {"c1 \xC2\x80 \xC2\x9B \xC2\x9F", "c1      "},     // U+0080, U+009B, U+009F
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls ps "},        // U+2028, U+2029
      {"nbsp\xC2\xA0 dash\xE2\x80\x94 lrm\xE2\x80\x8E",  // U+00A0, U+2014, U+200E stay
       "nbsp\xC2\xA0 dash\xE2\x80\x94 lrm\xE2\x80\x8E"},
      {"bad \xC2 \xFF", "bad \xEF\xBF\xBD \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Replacement goes by character, not by byte: the two bytes of U+0085 become one space. An
    // escape sequence loses only its ESC, so "\x1B[31m" leaves " [31m" as harmless text.
    EXPECT_EQ(server_log_text(c.in), c.out);
  }

  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  auto dir = *app.app_data_dir();
  std::filesystem::create_directories(dir);
  // The cleaning is checked again through the two functions that write to the file. The only line
  // feed left in each entry is the one that ends it; in the second, U+2029 and "\n" give two
  // spaces between "restarted" and "now".
  record_startup_failure(app, "HTTP response: HTTP/1.1 500\rX\xC2\x85Y\xE2\x80\xA8Z\x1B");
  append_to_server_log(app, "restarted\xE2\x80\xA9\nnow");
  EXPECT_EQ(testing::read_file(dir / "server.log"),
            "Studio server startup failed: HTTP response: HTTP/1.1 500 X Y Z \nrestarted  now\n");
}

TEST(StartupLog, FailuresToRecordGoToStandardError) {
  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  // Makes app_data_dir() fail, so there is no path to a log. The startup failure must still be
  // told, with the second failure added on the same line.
  app.app_data_error = "no roaming folder";
  ::testing::internal::CaptureStderr();
  record_startup_failure(app, "timeout");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Studio server startup failed: timeout; failed to resolve app data folder: no roaming "
            "folder\n");

  app.app_data_error.reset();
  // A folder in the place of the file makes opening it fail while the app data folder itself
  // resolves.
  std::filesystem::create_directories(*app.app_data_dir() / "server.log");  // a folder
  ::testing::internal::CaptureStderr();
  record_startup_failure(app, "timeout");
  std::string err = ::testing::internal::GetCapturedStderr();
  // Only the start and the end are pinned; what the implementation puts between them, such as a
  // path, is left open.
  EXPECT_TRUE(err.starts_with("Studio server startup failed: timeout; failed to open server.log: "))
      << err;
  EXPECT_TRUE(err.ends_with(testing::folder_as_file_error().message + "\n")) << err;
}

TEST(StartupPages, UrlsAndNavigation) {
  // The lengths pin the two page constants, so an edit that changes the length of either page has
  // to be repeated here.
  EXPECT_EQ(kSplashPageUrl.size(), 798u);
  EXPECT_EQ(kStartupErrorPageUrl.size(), 559u);
  EXPECT_EQ(studio_url("127.0.0.1:43175"), "http://127.0.0.1:43175/studio/video");

  testing::TempDir tmp;
  testing::FakeApp app(tmp.path());
  ASSERT_TRUE(show_splash_page(app));
  // Given a different port from the line above, so the navigation recorded below must come from
  // this address.
  open_studio(app, "127.0.0.1:50123");
  show_startup_error_page(app);
  EXPECT_EQ(app.main_window->navigations(),
            (std::vector<std::string>{kSplashPageUrl, "http://127.0.0.1:50123/studio/video",
                                      kStartupErrorPageUrl}));
  // Without a window "main" nothing happens and nothing is reported.
  testing::FakeApp windowless(tmp.path());
  // The fake keeps its main_window object even so, which lets the end of this block show that it
  // was never navigated.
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
  // 99999 is above 65535, the highest port, so building the URL fails before any navigation.
  open_studio(broken, "127.0.0.1:99999");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to build Studio URL after startup: invalid port number\n");
  EXPECT_TRUE(broken.main_window->navigations().empty());
}

}  // namespace
}  // namespace mervo
