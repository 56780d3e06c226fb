#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "dispatch.h"
#include "media/video_import.h"
#include "media_clips.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using testing::clip;
using testing::ScriptedTools;
using testing::stored_files;

struct ImportFixture {
  testing::TempDir tmp;
  testing::FakeApp app{tmp.path()};
  ScriptedTools tools{tmp.path() / "resources" / "desktop-resources" / "ffmpeg" / "bin"};
  fs::path store() const { return tmp.path() / "data" / "com.mervo.studio" / "studio-media"; }
  // What import_desktop_videos does once the dialog has answered with `picked`.
  Result<std::vector<DesktopVideo>> import(std::vector<fs::path> picked) {
    return import_picked_videos(app, std::move(picked));
  }
};

TEST(ImportDesktopVideos, CancelAnswersAnEmptyListAndCreatesNothing) {
  ImportFixture f;
  // Nothing after the dialog is looked up: not even missing tools or app data matter.
  f.app.resource_error = "no resources";
  f.app.app_data_error = "no app data";
  // Through the command table, as the page calls it.
  const auto a =
      testing::dispatch_and_wait(testing::program_table(), f.app, "import_desktop_videos", "{}");
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_EQ(a.body, "[]");
  EXPECT_FALSE(fs::exists(f.tmp.path() / "data"));

  ASSERT_EQ(f.app.dialogs_shown.size(), 1u);
  const auto& spec = f.app.dialogs_shown[0];
  EXPECT_EQ(spec.title, "Choose video files");
  EXPECT_EQ(spec.filter_name, "Video files");
  EXPECT_EQ(spec.extensions, (std::vector<std::string>{"mp4", "mov", "m4v", "mkv", "webm", "avi",
                                                       "mts", "m2ts", "3gp", "mpg", "mpeg", "wmv",
                                                       "flv", "ogv", "mxf", "ts", "vob"}));
  EXPECT_TRUE(spec.multiple);
  EXPECT_EQ(spec.owner_window, "main");
}

TEST(ImportDesktopVideos, SameFileTwiceGivesTwoRecords) {
  ImportFixture f;
  f.tools.set_listing("libx264");
  const fs::path source = clip("h264_silent");
  auto videos = f.import({source, source});
  ASSERT_TRUE(videos) << videos.error();
  ASSERT_EQ(videos->size(), 2u);
  EXPECT_NE((*videos)[0].id, (*videos)[1].id);
  for (const auto& v : *videos) {
    EXPECT_EQ(v.source_path, source.string());
    EXPECT_FALSE(v.converted);
  }
  EXPECT_EQ(stored_files(f.store()),
            (std::vector<fs::path>{f.store() / ((*videos)[0].id + ".mp4"),
                                   f.store() / ((*videos)[1].id + ".mp4")}));
  // One run of progress values per file, each ending with 1.
  size_t ends = 0;
  for (const auto& e : f.app.events()) ends += e.payload == "1.0";
  EXPECT_EQ(ends, 2u);
}

TEST(ImportDesktopVideos, AFailedFileTakesBackTheEarlierOnes) {
  ImportFixture f;
  f.tools.set_listing("libx264");
  const fs::path tone = clip("tone");
  auto videos = f.import({clip("h264_silent"), clip("h264_60fps"), tone, clip("h264_silent")});
  ASSERT_FALSE(videos);
  EXPECT_EQ(videos.error().message, "Could not import \"" + tone.filename().string() +
                                        "\": The selected file does not contain a video stream.");
  EXPECT_TRUE(fs::is_directory(f.store()));
  EXPECT_TRUE(stored_files(f.store()).empty());
  // The file after the failed one was not looked at.
  EXPECT_EQ(f.tools.ffmpeg_calls().size(), 2u);
}

TEST(ImportDesktopVideos, ErrorsBeforeAndAroundTheDialog) {
  const auto import = [](platform::App& app) {
    return testing::dispatch_and_wait(testing::program_table(), app, "import_desktop_videos", "{}");
  };
  {
    ImportFixture f;
    f.app.has_main_window = false;
    auto answer = import(f.app);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, "The Studio window is not available.");
    EXPECT_TRUE(f.app.dialogs_shown.empty());
  }
  {
    ImportFixture f;
    f.app.event_loop_ended = true;
    auto answer = import(f.app);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, "Could not open the video picker: the event loop has ended");
  }
  {
    // A dialog that goes away without answering.
    struct SilentDialogApp : testing::FakeApp {
      using FakeApp::FakeApp;
      void show_open_dialog(const platform::OpenDialogSpec&,
                            std::function<void(platform::DialogResult)>) override {}
    };
    testing::TempDir tmp;
    SilentDialogApp app(tmp.path());
    auto answer = import(app);
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.body.starts_with("The video picker did not return a result: "))
        << answer.body;
  }
  {
    // Chosen files whose import fails answers the import's error.
    ImportFixture f;
    f.tools.set_listing("libx264");
    f.app.dialog_answers.push_back(std::vector<fs::path>{clip("h264_silent")});
    fs::remove(ffprobe_path(f.tools.folder()));
    auto answer = import(f.app);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, "The offline video converter is missing from this installation.");
  }
  {
    ImportFixture f;
    f.app.app_data_error = "no app data";
    auto videos = f.import({clip("h264_silent")});
    ASSERT_FALSE(videos);
    EXPECT_EQ(videos.error().message, "no app data");
  }
}

}  // namespace
}  // namespace mervo
