// Media for the video and audio tests: small clips made with the real ffmpeg (lavfi test sources)
// and tool folders whose ffmpeg/ffprobe are small scripts around the real tools, for what a real
// ffmpeg cannot be made to do on demand (another encoder listing, a failing encoder, a probe
// document of our choosing). Header-only; include from test files that define
// MERVO_BINARY_DIR.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "media/media_tools.h"
#include "test_support.h"

namespace mervo::testing {

// The build's tool folder: links to the system's ffmpeg and ffprobe.
inline std::filesystem::path real_tool_folder() {
  return std::filesystem::path(MERVO_BINARY_DIR) / "desktop-resources" / "ffmpeg" / "bin";
}

struct ClipRecipe {
  std::string file_name;
  // ffmpeg's arguments between "-loglevel error" and the output path; "{clip:<name>}" stands for
  // another clip's path.
  std::vector<std::string> args;
};

inline const std::map<std::string, ClipRecipe>& clip_recipes() {
  static const std::map<std::string, ClipRecipe> recipes{
      // H.264 yuv420p 1920x1080 at 30000/1001 with AAC: taken over unchanged.
      {"h264_aac_1080p",
       {"h264_aac_1080p.mp4",
        {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30000/1001:duration=1", "-f", "lavfi",
         "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-c:v", "libx264", "-preset",
         "ultrafast", "-crf", "36", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"}}},
      // The same video with Opus audio.
      {"h264_opus_1080p",
       {"h264_opus_1080p.mkv",
        {"-i", "{clip:h264_aac_1080p}", "-f", "lavfi", "-i",
         "sine=frequency=660:sample_rate=48000:duration=1", "-map", "0:v", "-map", "1:a", "-c:v",
         "copy", "-c:a", "libopus", "-shortest"}}},
      // 60 frames per second: encoded.
      {"h264_60fps",
       {"h264_60fps.mp4",
        {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=60:duration=1", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=48000:duration=1", "-c:v", "libx264", "-preset",
         "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"}}},
      // Portrait 1080x1920: encoded, keeps its size.
      {"h264_portrait",
       {"h264_portrait.mp4",
        {"-f", "lavfi", "-i", "testsrc2=size=1080x1920:rate=30:duration=0.4", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=48000:duration=0.4", "-c:v", "libx264", "-preset",
         "ultrafast", "-crf", "36", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"}}},
      // Small, copyable, no audio.
      {"h264_silent",
       {"h264_silent.mp4",
        {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=1", "-c:v", "libx264",
         "-preset", "ultrafast", "-pix_fmt", "yuv420p"}}},
      // Two minutes, small: a conversion that runs long enough to be cut short.
      {"h264_long",
       {"h264_long.mp4",
        {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=120", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=48000:duration=120", "-c:v", "libx264", "-preset",
         "ultrafast", "-crf", "40", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"}}},
      // For the audio decode: a 64x64 black picture of 1 s at 10 fps and a 1 s tone, with ALAC
      // audio (no encoder delay, so the sound starts exactly where it was put).
      // The sound starts 0.5 s after the picture.
      {"late_audio",
       {"late_audio.mp4",
        {"-f", "lavfi", "-i", "color=c=black:s=64x64:r=10:d=1", "-itsoffset", "0.5", "-f", "lavfi",
         "-i", "sine=f=440:d=1:r=48000", "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
         "alac"}}},
      // The picture starts 0.5 s after the sound.
      {"early_audio",
       {"early_audio.mp4",
        {"-itsoffset", "0.5", "-f", "lavfi", "-i", "color=c=black:s=64x64:r=10:d=1", "-f", "lavfi",
         "-i", "sine=f=440:d=1:r=48000", "-fps_mode", "passthrough", "-c:v", "libx264", "-preset",
         "ultrafast", "-c:a", "alac"}}},
      // The picture alone.
      {"no_audio",
       {"no_audio.mp4",
        {"-f", "lavfi", "-i", "color=c=black:s=64x64:r=10:d=1", "-c:v", "libx264", "-preset",
         "ultrafast", "-c:a", "alac"}}},
      // The picture, a 1 s tone, then a 0.5 s tone.
      {"two_audio",
       {"two_audio.mp4", {"-f",      "lavfi",     "-i",   "color=c=black:s=64x64:r=10:d=1",
                          "-f",      "lavfi",     "-i",   "sine=f=440:d=1:r=48000",
                          "-f",      "lavfi",     "-i",   "sine=f=880:d=0.5:r=48000",
                          "-map",    "0:v",       "-map", "1:a",
                          "-map",    "2:a",       "-c:v", "libx264",
                          "-preset", "ultrafast", "-c:a", "alac"}}},
      // Audio only.
      {"tone",
       {"tone.m4a",
        {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-c:a", "aac"}}},
  };
  return recipes;
}

// The path of a generated clip. Clips are made once per build folder (the recipe's hash is part
// of the name) and shared by every test process; concurrent makers race harmlessly through a
// rename.
inline std::filesystem::path clip(const std::string& name) {
  namespace fs = std::filesystem;
  const ClipRecipe& recipe = clip_recipes().at(name);
  std::vector<std::string> args{"-hide_banner", "-y", "-loglevel", "error"};
  std::string key;
  for (const auto& a : recipe.args) {
    if (a.starts_with("{clip:"))
      args.push_back(tool_argument(clip(a.substr(6, a.size() - 7))));
    else
      args.push_back(a);
    key += a + '\x1f';
  }
  const fs::path dir = fs::path(MERVO_BINARY_DIR) / "test-media";
  const fs::path stem = fs::path(recipe.file_name).stem();
  const std::string ext = fs::path(recipe.file_name).extension().string();
  const fs::path final_path =
      dir /
      (stem.string() + "-" + std::to_string(std::hash<std::string>{}(key) % 1000000007) + ext);
  std::error_code ec;
  if (fs::is_regular_file(final_path, ec)) return final_path;
  fs::create_directories(dir, ec);
  const fs::path temp = dir / (stem.string() + ".tmp" + std::to_string(::getpid()) + ext);
  args.push_back(tool_argument(temp));
  auto made = run_tool(ffmpeg_path(real_tool_folder()), args);
  EXPECT_TRUE(made && made->exit_code == 0)
      << "could not make clip " << name << ": " << (made ? made->err : made.error());
  fs::rename(temp, final_path, ec);
  EXPECT_FALSE(ec) << ec.message();
  return final_path;
}

// A tool folder whose ffmpeg and ffprobe are scripts around the real tools:
// - ffmpeg logs the arguments of every call but the encoder listing;
// - set_listing() replaces the encoder listing;
// - fail_encoder(name, text) makes an attempt with "-c:v name" create its output, write `text`
//   to standard error and exit 1;
// - map_encoder(name, real) runs an attempt with "-c:v name" with another encoder instead;
// - slow_conversions() makes conversions run at the source's own pace and tell their pid;
// - set_probe(kind, json, exit code) makes ffprobe's source probe ("source") or output check
//   ("check") print `json` and exit with the code.
class ScriptedTools {
 public:
  explicit ScriptedTools(std::filesystem::path folder) : folder_(std::move(folder)) {
    namespace fs = std::filesystem;
    fs::create_directories(folder_);
    const std::string real_ffmpeg = ffmpeg_path(real_tool_folder()).string();
    const std::string real_ffprobe = ffprobe_path(real_tool_folder()).string();
    write_script(
        ffmpeg_path(folder_),
        "dir=$(dirname \"$0\")\n"
        "if [ \"$*\" = \"-hide_banner -encoders\" ] && [ -f \"$dir/encoders.txt\" ]; then\n"
        "  cat \"$dir/encoders.txt\"; exit 0\n"
        "fi\n"
        "if [ \"$*\" != \"-hide_banner -encoders\" ]; then\n"
        "  { for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo '--'; } >> "
        "\"$dir/ffmpeg-calls.log\"\n"
        "fi\n"
        "for last in \"$@\"; do :; done\n"
        "n=$#; prev=\n"
        "for a in \"$@\"; do\n"
        "  b=$a\n"
        "  if [ \"$prev\" = \"-c:v\" ]; then\n"
        "    if [ -f \"$dir/fail-$a\" ]; then : > \"$last\"; cat \"$dir/fail-$a\" >&2; "
        "exit 1; fi\n"
        "    if [ -f \"$dir/map-$a\" ]; then b=$(cat \"$dir/map-$a\"); fi\n"
        "  fi\n"
        "  set -- \"$@\" \"$b\"; prev=$a\n"
        "done\n"
        "shift $n\n"
        "if [ -f \"$dir/slow\" ] && [ \"$*\" != \"-hide_banner -encoders\" ]; then\n"
        "  echo $$ > \"$dir/ffmpeg.pid.tmp\" && mv \"$dir/ffmpeg.pid.tmp\" \"$dir/ffmpeg.pid\"\n"
        "  set -- -re \"$@\"\n"
        "fi\n"
        "exec '" +
            real_ffmpeg + "' \"$@\"\n");
    write_script(
        ffprobe_path(folder_),
        "dir=$(dirname \"$0\")\n"
        "case \" $* \" in *\" -protocol_whitelist \"*) kind=source;; *) kind=check;; esac\n"
        "if [ -f \"$dir/probe-$kind.json\" ]; then\n"
        "  cat \"$dir/probe-$kind.json\"; exit $(cat \"$dir/probe-$kind.exit\")\n"
        "fi\n"
        "exec '" +
            real_ffprobe + "' \"$@\"\n");
  }

  const std::filesystem::path& folder() const { return folder_; }

  void set_listing(std::string_view text) { write_file(folder_ / "encoders.txt", text); }
  void fail_encoder(std::string_view encoder, std::string_view stderr_text) {
    write_file(folder_ / ("fail-" + std::string(encoder)), stderr_text);
  }
  void map_encoder(std::string_view encoder, std::string_view real) {
    write_file(folder_ / ("map-" + std::string(encoder)), real);
  }
  // Conversions read their source at its own pace (a minute of video takes a minute), and
  // each writes the process id of its ffmpeg, once started, to ffmpeg_pid_file().
  void slow_conversions() { write_file(folder_ / "slow", ""); }
  std::filesystem::path ffmpeg_pid_file() const { return folder_ / "ffmpeg.pid"; }
  void set_probe(std::string_view kind, std::string_view json, int exit_code = 0) {
    write_file(folder_ / ("probe-" + std::string(kind) + ".json"), json);
    write_file(folder_ / ("probe-" + std::string(kind) + ".exit"), std::to_string(exit_code));
  }

  // The arguments of every conversion call so far.
  std::vector<std::vector<std::string>> ffmpeg_calls() const {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(folder_ / "ffmpeg-calls.log");
    std::string line;
    std::vector<std::string> current;
    while (std::getline(in, line)) {
      if (line == "--") {
        calls.push_back(std::move(current));
        current.clear();
      } else {
        current.push_back(line);
      }
    }
    return calls;
  }

  // The value after "-c:v" of every conversion call so far.
  std::vector<std::string> video_codecs() const {
    std::vector<std::string> codecs;
    for (const auto& call : ffmpeg_calls())
      for (size_t i = 0; i + 1 < call.size(); ++i)
        if (call[i] == "-c:v") codecs.push_back(call[i + 1]);
    return codecs;
  }

  static void write_script(const std::filesystem::path& path, const std::string& body) {
    namespace fs = std::filesystem;
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }

 private:
  std::filesystem::path folder_;
};

// Whether `args` holds `expected` as consecutive elements.
inline bool has_sequence(const std::vector<std::string>& args,
                         const std::vector<std::string>& expected) {
  return std::search(args.begin(), args.end(), expected.begin(), expected.end()) != args.end();
}

// The real probe of a file (for checking what a conversion wrote).
inline ProbeOutput probe_file(const std::filesystem::path& path) {
  auto run = run_tool(ffprobe_path(real_tool_folder()), source_probe_args(path));
  EXPECT_TRUE(run && run->exit_code == 0) << path;
  if (!run) return {};
  auto probe = read_probe_output(run->out);
  EXPECT_TRUE(probe) << probe.error();
  return probe ? *probe : ProbeOutput{};
}

// Everything in a folder (nothing when it does not exist), sorted.
inline std::vector<std::filesystem::path> stored_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace mervo::testing
