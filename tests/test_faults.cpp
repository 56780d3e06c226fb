// Faults from outside: the shell killed mid-work, ffmpeg killed mid-conversion, a save cut off
// by SIGKILL, a disk that fills up. Each must leave whole files or none.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "base/error.h"
#include "base/unique_id.h"
#include "fault_child.h"
#include "media/desktop_audio.h"
#include "media/media_store.h"
#include "media/stale_media_files.h"
#include "media/video_conversion.h"
#include "media_clips.h"
#include "node_fixture.h"
#include "project_test_util.h"
#include "projects/exports.h"
#include "projects/project_store.h"
#include "sounds/sound_library.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::clip;
using testing::FakeApp;
using testing::read_file;
using testing::ScriptedTools;
using testing::stored_files;
using testing::TempDir;
using testing::write_file;

// The pid that a slow conversion wrote, once ffmpeg runs and has begun its file in `store`.
std::optional<pid_t> running_conversion(const ScriptedTools& tools, const fs::path& store) {
  const bool started = testing::eventually(
      [&] { return fs::exists(tools.ffmpeg_pid_file()) && !stored_files(store).empty(); }, 60s);
  if (!started) return std::nullopt;
  return static_cast<pid_t>(std::stol(read_file(tools.ffmpeg_pid_file())));
}

TEST(ShellDeath, ToolsEndWithTheShellAndTheirFileGoesAtTheNextStart) {
  const fs::path source = clip("h264_long");
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(::sigabbrev_np(sig));
    TempDir tmp;
    ScriptedTools tools(tmp.path() / "tools");
    tools.set_listing("libx264");
    tools.slow_conversions();
    const fs::path app_data = tmp.path() / "data" / "com.mervo.studio";
    const fs::path store = media_store_dir(app_data);

    platform::ProcessSpec spec;
    spec.program = testing::fault_child_program();
    spec.args = {"convert", tmp.path().string(), tools.folder().string(), source.string()};
    spec.stdout_spec = platform::StdioSpec::null();
    spec.stderr_spec = platform::StdioSpec::null();
    spec.end_with_parent = true;
    auto shell = platform::spawn(spec);
    ASSERT_TRUE(shell) << shell.error();
    const auto ffmpeg = running_conversion(tools, store);
    if (!ffmpeg) (void)(*shell)->kill();
    ASSERT_TRUE(ffmpeg) << "the conversion did not start";

    ASSERT_EQ(::kill(static_cast<pid_t>((*shell)->id()), sig), 0);
    ASSERT_TRUE((*shell)->wait());
    const bool ended = testing::eventually([&] { return !testing::process_alive(*ffmpeg); }, 30s);
    if (!ended) ::kill(*ffmpeg, SIGKILL);  // this test's own grandchild
    EXPECT_TRUE(ended) << "ffmpeg outlived the shell";

    // Nothing was left under a media id, and the partial file goes at the next start.
    for (const auto& file : stored_files(store))
      EXPECT_TRUE(file.filename().string().ends_with(kPartialVideoSuffix)) << file;
    remove_stale_media_files(app_data);
    EXPECT_EQ(stored_files(store), std::vector<fs::path>{});
  }
}

TEST(Faults, FfmpegKilledMidConversionLeavesNoFileInTheStore) {
  const fs::path source = clip("h264_long");
  TempDir tmp;
  FakeApp app(tmp.path());
  ScriptedTools tools(tmp.path() / "tools");
  tools.set_listing("libx264");
  tools.slow_conversions();
  const fs::path store = tmp.path() / "store";
  auto converting = std::async(std::launch::async, [&] {
    return prepare_video_file(app, tools.folder(), store, source, true);
  });
  const auto ffmpeg = running_conversion(tools, store);
  ASSERT_TRUE(ffmpeg) << "the conversion did not start";
  ASSERT_EQ(::kill(*ffmpeg, SIGKILL), 0);
  const auto video = converting.get();
  ASSERT_FALSE(video);
  EXPECT_TRUE(video.error().message.starts_with("The offline video conversion")) << video.error();
  EXPECT_EQ(stored_files(store), std::vector<fs::path>{});
}

TEST(Faults, ProjectSaveKilledMidWayLeavesTheOldOrTheNewContentWhole) {
  constexpr size_t kBytes = 1 << 20;
  TempDir tmp;
  FakeApp app(tmp.path());
  const fs::path file = tmp.path() / "data" / "com.mervo.studio" / "projects" / "Film.json";
  std::set<uint64_t> seen;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // The old content of this round.
    ASSERT_TRUE(save_project(app, "Film", testing::project_generation(0, kBytes)));
    platform::ProcessSpec spec;
    spec.program = testing::fault_child_program();
    spec.args = {"save-loop", tmp.path().string(), "Film", std::to_string(kBytes)};
    spec.end_with_parent = true;
    auto saver = platform::spawn(spec);
    ASSERT_TRUE(saver) << saver.error();
    // Killed at a different point of its saves each round: the first rounds while it starts
    // and saves for the first time, the others once a save of its own has landed.
    if (round >= 4) {
      const bool saved = testing::eventually(
          [&] {
            auto g = testing::whole_generation(read_file(file), kBytes);
            return g && *g > 0;
          },
          60s);
      if (!saved) (void)(*saver)->kill();
      ASSERT_TRUE(saved) << "the saver did not save";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds((round % 4) * 7));
    ASSERT_TRUE((*saver)->kill());
    auto status = (*saver)->wait();
    ASSERT_TRUE(status && status->signal) << "the saver ended on its own";
    const std::string content = read_file(file);
    const auto generation = testing::whole_generation(content, kBytes);
    ASSERT_TRUE(generation) << "the project file is not one whole save (" << content.size()
                            << " bytes)";
    seen.insert(*generation);
    EXPECT_EQ(load_project(app, "Film"), content);
  }
  EXPECT_EQ(list_projects(app), std::vector<std::string>{"Film"});
  // The kills landed at more than one point (the test would prove little otherwise).
  EXPECT_GT(seen.size(), 1u);
}

// ---- a full disk ----

TEST(Faults, AFullDiskGivesAClearErrorAndNoPartialFile) {
  // Files may not grow past 64 KiB while the work runs, as on a disk that fills up; every piece
  // of work below writes more than that.
  constexpr size_t kRoom = 64 * 1024;
  const std::string big(4 * kRoom, 'x');
  const std::string media_id = "0123456789abcdef0123456789abcdef";
  const fs::path video_clip = clip("h264_aac_1080p");
  struct Case {
    const char* where;
    fs::path folder;  // relative to the app data folder, or to the root for "Downloads"
    std::function<void(FakeApp&, const fs::path& root)> arrange;
    std::function<Result<void>(FakeApp&, const fs::path& root)> act;
    std::string error;              // exact, or the start of it when it ends in "..."
    std::vector<std::string> left;  // what the folder holds afterwards
  };
  const std::string too_large = "File too large (os error 27)";
  const Case cases[] = {
      {"projects",
       "projects",
       [](FakeApp& app, const fs::path&) { ASSERT_TRUE(save_project(app, "Film", "old")); },
       [&](FakeApp& app, const fs::path&) -> Result<void> {
         auto saved = save_project(app, "Film", big);
         if (!saved) return std::unexpected(saved.error());
         return {};
       },
       too_large,
       {"Film.json"}},
      {"exports",
       "../../Downloads",
       [](FakeApp&, const fs::path&) {},
       [&](FakeApp& app, const fs::path&) -> Result<void> {
         auto saved = save_export_to_downloads(app, "film.mp4", testing::bytes_of(big));
         if (!saved) return std::unexpected(saved.error());
         return {};
       },
       too_large,
       {}},
      {"media store",
       "studio-media",
       [](FakeApp&, const fs::path&) {},
       [&](FakeApp& app, const fs::path&) -> Result<void> {
         auto video = convert_desktop_video(app, video_clip.string());
         if (!video) return std::unexpected(video.error());
         return {};
       },
       "Could not convert \"" + video_clip.filename().string() +
           "\": The offline video conversion...",
       {}},
      {"audio cache",
       "studio-audio-cache",
       [&](FakeApp& app, const fs::path&) {
         const fs::path store = media_store_dir(*app.app_data_dir());
         fs::create_directories(store);
         fs::copy_file(video_clip, stored_video_path(store, media_id));
       },
       [&](FakeApp& app, const fs::path&) -> Result<void> {
         auto track = prepare_desktop_audio(app, media_id, 1.0);
         if (!track) return std::unexpected(track.error());
         return {};
       },
       "Could not decode the imported video audio...",
       {}},
      {"sound library",
       "studio-sounds",
       [&](FakeApp&, const fs::path& root) { write_file(root / "picked" / "boom.wav", big); },
       [&](FakeApp& app, const fs::path& root) -> Result<void> {
         auto sound = import_picked_sound(app, std::vector<fs::path>{root / "picked" / "boom.wav"});
         if (!sound) return std::unexpected(sound.error());
         return {};
       },
       "Could not add the sound file: " + too_large,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    TempDir tmp;
    FakeApp app(tmp.path());
    testing::ScopedEnv home("HOME", tmp.path().string());
    ScriptedTools tools(tmp.path() / "resources" / "desktop-resources" / "ffmpeg" / "bin");
    tools.set_listing("libx264");
    const fs::path folder = (*app.app_data_dir() / c.folder).lexically_normal();
    c.arrange(app, tmp.path());
    Result<void> done;
    {
      testing::FileSizeLimit limit(kRoom);
      done = c.act(app, tmp.path());
    }
    ASSERT_FALSE(done);
    if (c.error.ends_with("..."))
      EXPECT_TRUE(done.error().message.starts_with(c.error.substr(0, c.error.size() - 3)))
          << done.error().message;
    else
      EXPECT_EQ(done.error().message, c.error);
    EXPECT_EQ(testing::folder_names(folder), c.left);
  }
}

}  // namespace
}  // namespace mervo
