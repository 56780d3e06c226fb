// What bringing a video into the media store costs next to running the same ffmpeg command by
// hand: for a clip that is only rewrapped (stream copy) and for one that is encoded.
//
// Each iteration runs the hand-made command (stdout and stderr discarded, the cheapest a
// person could do) and then prepare_video_file on the same clip, and reports
//   by_hand_s  seconds of the ffmpeg command alone,
//   prepare_s  seconds of prepare_video_file (probe, encoder listing, ffmpeg with progress
//              events, output check),
//   ratio      prepare_s / by_hand_s,
//   events     progress events sent by one prepare_video_file,
//   converter_s / converter_ratio  the same command through run_converter (ffmpeg with its
//              progress pipe read and events sent, nothing else) and its ratio to by_hand_s:
//              what progress reading costs ffmpeg.
// Encode/debian_listing uses the system's encoder listing as it is (Debian's lists h264_qsv,
// which fails without Intel Quick Sync before libx264 runs); Encode/libx264_listing lists
// libx264 alone, so that both sides run exactly one ffmpeg encode.
//
// Clip lengths (seconds) come from MERVO_BENCH_COPY_SECONDS (default 60) and
// MERVO_BENCH_ENCODE_SECONDS (default 10).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "base/error.h"
#include "media/media_store.h"
#include "media/media_tools.h"
#include "media/video_conversion.h"
#include "platform/app.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace mervo;
using Clock = std::chrono::steady_clock;

fs::path g_work;
fs::path g_tools;        // the build's tool folder
fs::path g_x264_tools;   // the same tools with an encoder listing of libx264 alone
fs::path g_copy_clip;    // H.264 1080p, 30000/1001, AAC: rewrapped
fs::path g_encode_clip;  // H.264 1080p at 60 fps: encoded

class BenchApp final : public platform::App {
 public:
  Result<fs::path> app_data_dir() const override { return g_work / "data"; }
  Result<fs::path> resource_dir() const override { return g_work; }
  Result<fs::path> known_downloads_dir() const override { return g_work; }
  std::shared_ptr<platform::Window> window(std::string_view) override { return nullptr; }
  Result<void> post_to_window_thread(std::function<void()>) override {
    return std::unexpected(std::string("no window thread in the benchmark"));
  }
  void emit(std::string_view, std::string) override { ++events; }
  void show_open_dialog(const platform::OpenDialogSpec&,
                        std::function<void(platform::DialogResult)> done) override {
    done(std::nullopt);
  }
  std::atomic<uint64_t> events{0};
};

double env_seconds(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v ? std::atof(v) : fallback;
}

bool run_ffmpeg(const std::vector<std::string>& args) {
  auto r = run_tool(ffmpeg_path(g_tools), args);
  if (!r || r->exit_code != 0) {
    std::cerr << "ffmpeg failed: " << (r ? r->err : r.error().message) << "\n";
    return false;
  }
  return true;
}

double by_hand(const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = ffmpeg_path(g_tools);
  spec.args = args;
  spec.stdin_spec = platform::StdioSpec::null();
  spec.stdout_spec = platform::StdioSpec::null();
  spec.stderr_spec = platform::StdioSpec::null();
  const auto start = Clock::now();
  auto p = platform::spawn(spec);
  if (!p) return -1;
  auto status = (*p)->wait();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!status || !status->success()) return -1;
  return seconds;
}

void run_pair(benchmark::State& state, const fs::path& tools, const fs::path& clip,
              std::string_view codec, bool audio_copy, uint32_t width, uint32_t height) {
  BenchApp app;
  const fs::path store = g_work / "store";
  fs::create_directories(store);
  double hand_total = 0, converter_total = 0, prepare_total = 0;
  uint64_t prepare_events = 0;
  for (auto _ : state) {
    const fs::path out = store / "by-hand.mp4";
    const auto args = conversion_args(clip, out, codec, audio_copy, target_bit_rate(width, height),
                                      encoder_thread_count());
    const double hand = by_hand(args);
    fs::remove(out);
    if (hand < 0) {
      state.SkipWithError("the hand-made command failed");
      return;
    }
    const auto converter_start = Clock::now();
    auto converted = run_converter(app, ffmpeg_path(g_tools), args, out, 1.0);
    const double converter = std::chrono::duration<double>(Clock::now() - converter_start).count();
    fs::remove(out);
    if (!converted) {
      state.SkipWithError(converted.error().message.c_str());
      return;
    }
    const uint64_t events_before = app.events.load();
    const auto start = Clock::now();
    auto video = prepare_video_file(app, tools, store, clip, false);
    const double prepared = std::chrono::duration<double>(Clock::now() - start).count();
    if (!video) {
      state.SkipWithError(video.error().message.c_str());
      return;
    }
    fs::remove(stored_video_path(store, video->id));
    state.SetIterationTime(prepared);
    prepare_events += app.events.load() - events_before;
    hand_total += hand;
    converter_total += converter;
    prepare_total += prepared;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["by_hand_s"] = hand_total / n;
  state.counters["prepare_s"] = prepare_total / n;
  state.counters["ratio"] = prepare_total / hand_total;
  state.counters["converter_s"] = converter_total / n;
  state.counters["converter_ratio"] = converter_total / hand_total;
  state.counters["events"] = static_cast<double>(prepare_events) / n;
}

void Copy(benchmark::State& state) {
  run_pair(state, g_tools, g_copy_clip, kStreamCopy, true, 1920, 1080);
}
void EncodeDebianListing(benchmark::State& state) {
  run_pair(state, g_tools, g_encode_clip, "libx264", true, 1920, 1080);
}
void EncodeX264Listing(benchmark::State& state) {
  run_pair(state, g_x264_tools, g_encode_clip, "libx264", true, 1920, 1080);
}

bool make_clips() {
  const double copy_seconds = env_seconds("MERVO_BENCH_COPY_SECONDS", 60);
  const double encode_seconds = env_seconds("MERVO_BENCH_ENCODE_SECONDS", 10);
  // Two seconds of 1080p at about 10 Mbit/s, looped into a long clip without encoding again.
  const fs::path piece = g_work / "piece.mp4";
  if (!run_ffmpeg({"-hide_banner", "-y",
                   "-loglevel",    "error",
                   "-f",           "lavfi",
                   "-i",           "testsrc2=size=1920x1080:rate=30000/1001:duration=2",
                   "-f",           "lavfi",
                   "-i",           "sine=frequency=440:sample_rate=48000:duration=2",
                   "-c:v",         "libx264",
                   "-preset",      "ultrafast",
                   "-b:v",         "10M",
                   "-maxrate",     "11M",
                   "-bufsize",     "4M",
                   "-pix_fmt",     "yuv420p",
                   "-c:a",         "aac",
                   "-shortest",    tool_argument(piece)}))
    return false;
  g_copy_clip = g_work / "copy.mp4";
  if (!run_ffmpeg({"-hide_banner", "-y", "-loglevel", "error", "-stream_loop", "-1", "-i",
                   tool_argument(piece), "-t", fmt::format("{}", copy_seconds), "-c", "copy",
                   tool_argument(g_copy_clip)}))
    return false;
  g_encode_clip = g_work / "encode.mp4";
  if (!run_ffmpeg({"-hide_banner",
                   "-y",
                   "-loglevel",
                   "error",
                   "-f",
                   "lavfi",
                   "-i",
                   fmt::format("testsrc2=size=1920x1080:rate=60:duration={}", encode_seconds),
                   "-f",
                   "lavfi",
                   "-i",
                   fmt::format("sine=frequency=440:sample_rate=48000:duration={}", encode_seconds),
                   "-c:v",
                   "libx264",
                   "-preset",
                   "ultrafast",
                   "-pix_fmt",
                   "yuv420p",
                   "-c:a",
                   "aac",
                   "-shortest",
                   tool_argument(g_encode_clip)}))
    return false;
  return true;
}

void make_x264_tools() {
  g_x264_tools = g_work / "x264-tools";
  fs::create_directories(g_x264_tools);
  fs::create_symlink(fs::canonical(ffprobe_path(g_tools)), ffprobe_path(g_x264_tools));
  const fs::path script = ffmpeg_path(g_x264_tools);
  std::ofstream(script) << "#!/bin/sh\n"
                        << "if [ \"$*\" = \"-hide_banner -encoders\" ]; then\n"
                        << "  echo ' V....D libx264  libx264 H.264'; exit 0\n"
                        << "fi\n"
                        << "exec '" << fs::canonical(ffmpeg_path(g_tools)).string() << "' \"$@\"\n";
  fs::permissions(script, fs::perms::owner_all);
}

}  // namespace

BENCHMARK(Copy)->Name("Copy")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(EncodeDebianListing)
    ->Name("Encode/debian_listing")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(EncodeX264Listing)
    ->Name("Encode/libx264_listing")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

int main(int argc, char** argv) {
  g_work = fs::temp_directory_path() /
           fmt::format("mervo-bench-video-{}", Clock::now().time_since_epoch().count());
  fs::create_directories(g_work);
  const char* tools = std::getenv("MERVO_BENCH_TOOLS");
  g_tools = tools ? fs::path(tools)
                  : fs::canonical("/proc/self/exe").parent_path().parent_path() /
                        "desktop-resources" / "ffmpeg" / "bin";
  int status = 1;
  if (make_clips()) {
    make_x264_tools();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    status = 0;
  }
  std::error_code ec;
  fs::remove_all(g_work, ec);
  return status;
}
