// The distributable's ffmpeg.exe and ffprobe.exe under Wine, run with the product's own command
// lines (the builders of src/media, never restated here) on clips that ffmpeg.exe makes itself:
// the H.264 encoders of the preference order are listed, every encoding attempt and every audio
// filter chain the product can pass is accepted, and what they write is what the product needs.
// An option, filter or component that a later FFmpeg build drops fails here.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "decoded_wav.h"
#include "media/desktop_audio.h"
#include "media/media_tools.h"
#include "media/video_conversion.h"
#include "win_test_util.h"

namespace mervo::testing {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

const fs::path kTools = fs::path(MERVO_FFMPEG_TOOLS);

// Runs ffmpeg.exe with `args`; the run's result (a failed start fails the test).
ToolRunResult ffmpeg(const Strings& args) {
  auto run = run_tool(ffmpeg_path(kTools), args);
  EXPECT_TRUE(run) << (run ? "" : run.error().message);
  return run ? *run : ToolRunResult{1, "", run.error().message};
}

// The probe of a written file, as the product reads it.
ProbeOutput probe(const fs::path& file) {
  auto run = run_tool(ffprobe_path(kTools), source_probe_args(file));
  EXPECT_TRUE(run && run->exit_code == 0) << (run ? run->err : run.error().message);
  if (!run) return {};
  auto read = read_probe_output(run->out);
  EXPECT_TRUE(read) << (read ? "" : read.error().message);
  return read ? *read : ProbeOutput{};
}

// Whether ffmpeg's error output says it does not know an option, filter or encoder it was
// given.
bool names_an_unknown_part(const std::string& err) {
  for (const char* words : {"Unrecognized option", "Option not found", "No such filter",
                            "Unknown encoder", "Filter not found"})
    if (err.find(words) != std::string::npos) return true;
  // "Option 'all' not found" and the like.
  const size_t option = err.find("Option '");
  return option != std::string::npos && err.find("' not found", option) != std::string::npos;
}

class WindowsFfmpeg : public ::testing::Test {
 protected:
  static inline TempFolder* folder_ = nullptr;
  static inline fs::path clip_;        // MPEG-4 part 2 320x240, AAC: encoded anew on import
  static inline fs::path large_clip_;  // 2400x1200: beyond the 1920x1920 box
  static inline fs::path late_audio_;  // a 1 s tone starting 0.5 s after a 1 s picture
  static inline std::string listing_;

  static void SetUpTestSuite() {
    folder_ = new TempFolder;
    clip_ = folder_->path() / "clip.mp4";
    large_clip_ = folder_->path() / "large.mp4";
    late_audio_ = folder_->path() / "late audio.mov";
    const Strings head{"-hide_banner", "-y", "-loglevel", "error"};
    const std::vector<std::pair<fs::path, Strings>> clips{
        {clip_,
         {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=1", "-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=48000:duration=1", "-c:v", "mpeg4", "-c:a", "aac",
          "-shortest"}},
        {large_clip_,
         {"-f", "lavfi", "-i", "testsrc2=size=2400x1200:rate=25:duration=0.2", "-c:v", "mpeg4"}},
        // PCM in MOV: no encoder delay, so the sound starts exactly where it was put.
        {late_audio_,
         {"-f", "lavfi", "-i", "color=c=black:s=64x64:r=10:d=1", "-itsoffset", "0.5", "-f", "lavfi",
          "-i", "sine=f=440:d=1:r=48000", "-c:v", "mpeg4", "-c:a", "pcm_s16le"}}};
    for (const auto& [path, recipe] : clips) {
      Strings args = head;
      args.insert(args.end(), recipe.begin(), recipe.end());
      args.push_back(tool_argument(path));
      const ToolRunResult made = ffmpeg(args);
      ASSERT_EQ(made.exit_code, 0u) << path << ": " << made.err;
    }
    const ToolRunResult listing = ffmpeg(encoder_listing_args());
    ASSERT_EQ(listing.exit_code, 0u) << listing.err;
    listing_ = listing.out;
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
};

TEST_F(WindowsFfmpeg, ListsTheWindowsH264EncodersInTheirOrder) {
  // Quick Sync is not part of this build (FFmpeg 5.1 reaches it only through Intel's Media
  // SDK); Media Foundation and OpenH264 are, in the product's order of preference.
  EXPECT_EQ(attempt_list(false, listing_), (Strings{"h264_mf", "libopenh264"})) << listing_;
}

// Every attempt the conversion can make with this listing (the stream copy and each encoder),
// with the product's arguments, on a source that fits the box and one that does not. OpenH264
// must work everywhere; Media Foundation must at least know every option it was given (under
// Wine it may have no H.264 encoder: what it answered is printed).
TEST_F(WindowsFfmpeg, EveryConversionAttemptRunsWithTheProductsArguments) {
  struct Source {
    fs::path path;
    uint32_t width, height;  // of the written video
  };
  const Source sources[] = {{clip_, 320, 240}, {large_clip_, 1920, 960}};
  for (const Source& source : sources) {
    for (const std::string& attempt : attempt_list(true, listing_)) {
      // The large clip has no sound, and its copy would not be made smaller.
      const bool small = source.path == clip_;
      if (!small && attempt == std::string(kStreamCopy)) continue;
      for (bool audio_copy : small ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
        SCOPED_TRACE(source.path.filename().string() + " " + attempt +
                     (audio_copy ? " audio copy" : " audio aac"));
        const fs::path out = folder_->path() / (attempt + ".part.mp4");
        const Strings args =
            conversion_args(source.path, out, attempt, audio_copy,
                            target_bit_rate(source.width, source.height), encoder_thread_count());
        const ToolRunResult run = ffmpeg(args);
        std::error_code ec;
        if (attempt == "h264_mf" && run.exit_code != 0) {
          std::printf("[ ffmpeg ] h264_mf under this system: exit %u: %s\n", run.exit_code,
                      run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1).c_str());
          EXPECT_FALSE(names_an_unknown_part(run.err)) << run.err;
          fs::remove(out, ec);
          continue;
        }
        ASSERT_EQ(run.exit_code, 0u) << run.err;
        EXPECT_FALSE(names_an_unknown_part(run.err)) << run.err;
        // The product's own output check, then what it stored.
        auto checked = verify_converted_video(ffprobe_path(kTools), out);
        if (attempt == std::string(kStreamCopy)) {
          EXPECT_FALSE(checked) << "an MPEG-4 part 2 copy passed the H.264 check";
        } else {
          EXPECT_TRUE(checked) << (checked ? "" : checked.error().message);
          const ProbeOutput written = probe(out);
          const auto video = first_stream_of_type(written, "video");
          ASSERT_TRUE(video);
          EXPECT_EQ(video->codec_name, "h264");
          EXPECT_EQ(video->pix_fmt, "yuv420p");
          EXPECT_EQ(video->width, source.width);
          EXPECT_EQ(video->height, source.height);
          if (source.path == clip_) {
            const auto audio = first_stream_of_type(written, "audio");
            ASSERT_TRUE(audio);
            EXPECT_EQ(audio->codec_name, "aac");
          }
        }
        fs::remove(out, ec);
      }
    }
  }
}

// Every kind of filter chain the audio decoding builds (delay, trim, each tempo step and
// both at once), with the product's arguments, written whole.
TEST_F(WindowsFfmpeg, EveryAudioFilterChainRunsWithTheProductsArguments) {
  struct Case {
    int64_t offset_samples;
    double speed;
  };
  const Case cases[] = {{0, 1.0}, {24000, 1.0}, {-24000, 1.0}, {0, 1.5},
                        {0, 4.0}, {0, 0.25},    {24000, 1.5},  {-12000, 0.75}};
  for (const Case& c : cases) {
    const Strings filters = audio_filter_list(c.offset_samples, c.speed);
    SCOPED_TRACE(::testing::PrintToString(filters));
    const fs::path out = folder_->path() / "decoded.wav";
    const ToolRunResult run = ffmpeg(audio_decode_args(clip_, filters, out));
    ASSERT_EQ(run.exit_code, 0u) << run.err;
    EXPECT_FALSE(names_an_unknown_part(run.err)) << run.err;
    const auto wav = read_wav(out);
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->channels, 2);
    EXPECT_EQ(wav->rate, 48000u);
    EXPECT_GT(wav->seconds(), 0.0);
    std::error_code ec;
    fs::remove(out, ec);
  }
}

// Audio that starts half a second after the picture: ffprobe.exe's start times give the delay
// (adelay), and ffmpeg.exe writes half a second of silence, then the tone, at a speed that adds
// the tempo filter.
TEST_F(WindowsFfmpeg, LateAudioIsDelayedThenPlayedFaster) {
  auto run = run_tool(ffprobe_path(kTools), start_time_probe_args(late_audio_));
  ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->err : run.error().message);
  auto probed = read_probe_output(run->out);
  ASSERT_TRUE(probed) << probed.error().message;
  auto offset = audio_offset_from_probe(*probed);
  ASSERT_TRUE(offset) << offset.error().message;
  EXPECT_EQ(*offset, 24000);
  const Strings filters = audio_filter_list(*offset, 1.5);
  EXPECT_EQ(filters, (Strings{"adelay=delays=24000S:all=1", "atempo=1.5"}));

  const fs::path out = folder_->path() / "late.wav";
  const ToolRunResult decoded = ffmpeg(audio_decode_args(late_audio_, filters, out));
  ASSERT_EQ(decoded.exit_code, 0u) << decoded.err;
  const auto wav = read_wav(out);
  ASSERT_TRUE(wav);
  // 0.5 s of silence and 1 s of tone, played at 1.5 times: 1/3 s of silence, then 2/3 s (the
  // tempo filter's overlapping windows blur the edge by a few tens of milliseconds).
  EXPECT_NEAR(wav->seconds(), 1.0, 0.02);
  EXPECT_EQ(peak(*wav, 0, 0.25), 0);
  EXPECT_GT(peak(*wav, 0.4, 0.95), 1000);
}

}  // namespace
}  // namespace mervo::testing
