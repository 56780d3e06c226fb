// Preparing the decoded audio of a 60-second clip (1280x720 H.264 at 30 fps, stereo AAC at
// 48 kHz) with prepare_desktop_audio, against the same ffmpeg command run by hand, and against
// the start-time probe and that command run by hand one after the other.
//
// Run from the build folder (desktop-resources must be beside the executable's folder):
//   bench/bench_desktop_audio --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true
// At the end it prints the ratios of the medians.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "base/error.h"
#include "media/desktop_audio.h"
#include "media/media_tools.h"
#include "platform/app.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;

// The clip is stored under this id plus ".mp4", and prepare_desktop_audio is handed only the id,
// so the file name made in set_up must keep matching it.
const std::string kMediaId = "00000000000000000000000000000060";

// Gives the product code folders and nothing else: there is no window, events are dropped and a
// file dialog answers at once with no choice. set_up must fill in resources before it looks for
// the tools, and data before it makes the clip.
class BenchApp : public platform::App {
 public:
  fs::path data, resources;
  Result<fs::path> app_data_dir() const override { return data; }
  Result<fs::path> resource_dir() const override { return resources; }
  Result<fs::path> known_downloads_dir() const override { return data; }
  std::shared_ptr<platform::Window> window(std::string_view) override { return nullptr; }
  Result<void> post_to_window_thread(std::function<void()>) override {
    // The task is refused without being run or kept.
    return std::unexpected("no window thread");
  }
  void emit(std::string_view, std::string) override {}
  void show_open_dialog(const platform::OpenDialogSpec&,
                        std::function<void(platform::DialogResult)> done) override {
    done(std::nullopt);
  }
};

// Null until set_up points it at its static object. The benchmark bodies use it unchecked, so
// set_up has to come before the runs.
BenchApp* app = nullptr;
fs::path tools, video, by_hand_output;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_desktop_audio: %s\n", what.c_str());
  std::exit(1);
}

void set_up(const char* argv0) {
  static BenchApp the_app;
  app = &the_app;
  // Two steps up from the program: /build/bench/bench_desktop_audio gives /build. A relative argv0
  // is resolved against the working directory.
  app->resources = fs::absolute(argv0).parent_path().parent_path();
  auto located = locate_media_tools(*app);
  if (!located) fail(located.error().message);
  tools = *located;
  const fs::path root =
      fs::temp_directory_path() / fmt::format("mervo-bench-audio-{:08x}", std::random_device()());
  // The data folder sits one level below the run's own root, next to by-hand.wav; tear_down relies
  // on this when it deletes the parent of data.
  app->data = root / "data";
  fs::create_directories(app->data / "studio-media");
  video = app->data / "studio-media" / (kMediaId + ".mp4");
  by_hand_output = root / "by-hand.wav";
  std::fprintf(stderr, "making a 60-second clip...\n");
  // Both inputs are generated by ffmpeg itself, so no sample file is needed. The sine source is
  // mono, and "-ac 2" turns it into the stereo track the benchmark wants.
  auto made = run_tool(ffmpeg_path(tools), {"-hide_banner",
                                            "-loglevel",
                                            "error",
                                            "-y",
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "testsrc2=s=1280x720:r=30:d=60",
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "sine=f=440:d=60:r=48000",
                                            "-ac",
                                            "2",
                                            "-c:v",
                                            "libx264",
                                            "-preset",
                                            "ultrafast",
                                            "-c:a",
                                            "aac",
                                            "-b:a",
                                            "192k",
                                            tool_argument(video)});
  // Two kinds of failure meet here: a tool that gave no result has an error message, while one
  // that ran and ended with a non-zero code has its own error output.
  if (!made || made->exit_code != 0) fail(made ? made->err : made.error().message);
}

void tear_down() {
  std::error_code ec;
  // With an error_code the removal does not throw, so a file that cannot be deleted does not spoil
  // a finished run.
  fs::remove_all(app->data.parent_path(), ec);
}

// CPU seconds used so far by this process (all threads) and by its ended children: the cost of
// a run whatever else the machine is doing.
double cpu_seconds() {
  // RUSAGE_CHILDREN counts a child only once it has ended and been waited for, so the time of an
  // ffmpeg run shows up after run_tool has returned, not while it works. User and system time are
  // added: 2 s and 500000 us make 2.5 s.
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    total +=
        u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
  }
  return total;
}

// Measures the CPU of the timed part only and reports it per iteration in ms.
class CpuMeter {
 public:
  // Each pause must follow its own resume: resume overwrites the start mark, and a second pause
  // would add the same stretch again.
  void resume() { start_ = cpu_seconds(); }
  void pause() { total_ += cpu_seconds() - start_; }
  void report(benchmark::State& state) const {
    // The sum is in seconds for all iterations: 1.5 s over 3 iterations is reported as 500 ms.
    state.counters["cpu_ms"] = benchmark::Counter(total_ * 1000 / double(state.iterations()));
  }

 private:
  double start_ = 0, total_ = 0;
};

// A failure is only noted on the state and the function returns normally. RatioReporter then
// leaves the failed run out of its figures.
void run_or_fail(benchmark::State& state, const fs::path& program,
                 const std::vector<std::string>& args) {
  auto r = run_tool(program, args);
  if (!r || r->exit_code != 0) state.SkipWithError((r ? r->err : r.error().message).c_str());
}

// The filters prepare_desktop_audio uses for this clip (its audio starts with its picture).
std::vector<std::string> filters(double speed) {
  return audio_filter_list(0, speed);
}

void BM_FfmpegByHand(benchmark::State& state) {
  // Benchmark arguments are whole numbers, so the speed comes in hundredths: 150 becomes 1.5.
  const double speed = state.range(0) / 100.0;
  const auto args = audio_decode_args(video, filters(speed), by_hand_output);
  CpuMeter cpu;
  for (auto _ : state) {
    cpu.resume();
    run_or_fail(state, ffmpeg_path(tools), args);
    cpu.pause();
    // Deleting the output is kept out of both clocks: the CPU meter has already stopped, and
    // PauseTiming stops the wall clock. Each iteration thus writes a new file.
    state.PauseTiming();
    fs::remove(by_hand_output);
    state.ResumeTiming();
  }
  cpu.report(state);
}

void BM_ProbeThenFfmpegByHand(benchmark::State& state) {
  const double speed = state.range(0) / 100.0;
  const auto args = audio_decode_args(video, filters(speed), by_hand_output);
  CpuMeter cpu;
  for (auto _ : state) {
    cpu.resume();
    // The probe's answer is not used. The ffmpeg arguments are the same as in BM_FfmpegByHand, so
    // the difference between the two is the cost of the extra process.
    run_or_fail(state, ffprobe_path(tools), start_time_probe_args(video));
    run_or_fail(state, ffmpeg_path(tools), args);
    cpu.pause();
    state.PauseTiming();
    fs::remove(by_hand_output);
    state.ResumeTiming();
  }
  cpu.report(state);
}

void BM_PrepareDesktopAudio(benchmark::State& state) {
  const double speed = state.range(0) / 100.0;
  CpuMeter cpu;
  for (auto _ : state) {
    cpu.resume();
    auto cache_id = prepare_desktop_audio(*app, kMediaId, speed);
    cpu.pause();
    if (!cache_id) {
      state.SkipWithError(cache_id.error().message.c_str());
      // Without an id there is no cached file to delete, so the loop is left before cache_id is
      // read.
      break;
    }
    state.PauseTiming();
    // The finished WAV is removed so that the next iteration has to decode again; with it left in
    // the cache folder, later iterations could measure a lookup instead.
    fs::remove(app->data / kAudioCacheFolder / (*cache_id + ".wav"));
    state.ResumeTiming();
  }
  cpu.report(state);
}

// speed x 100: 1.0 (no filter) and 1.5 (one atempo filter)
BENCHMARK(BM_FfmpegByHand)
    ->Arg(100)
    ->Arg(150)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
// Real time is used because the work happens in child processes, which the library's own CPU time
// does not include. UseRealTime and Iterations(3) also become part of the run's name, which
// print_ratios spells out, so they must be changed together.
BENCHMARK(BM_ProbeThenFfmpegByHand)
    ->Arg(100)
    ->Arg(150)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_PrepareDesktopAudio)
    ->Arg(100)
    ->Arg(150)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Shows every run as usual and keeps the medians (or the only result) for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      const auto cpu = run.counters.find("cpu_ms");
      const double cpu_ms = cpu == run.counters.end() ? 0 : double(cpu->second);
      // With repetitions the library also computes a median for the cpu_ms counter, so both
      // figures come from the same kind of aggregate. Times are in milliseconds, the unit the
      // benchmarks are registered with.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[name] = {run.GetAdjustedRealTime(), cpu_ms};
      } else if (run.run_type == Run::RT_Iteration) {
        // A new name starts with zero sums and a zero count. Single runs are summed even when
        // medians exist, but print_ratios looks at the medians first.
        auto& [sum, n] = sums_[name];
        sum.first += run.GetAdjustedRealTime();
        sum.second += cpu_ms;
        n += 1;
      }
    }
  }
  void print_ratios() const {
    for (const char* speed : {"100", "150"}) {
      // {wall ms, cpu ms}: the median over repetitions, or the mean without them.
      auto time = [&](const std::string& bench) -> std::pair<double, double> {
        // Must equal the library's run name exactly, for example
        // "BM_FfmpegByHand/100/iterations:3/real_time".
        const std::string name = fmt::format("{}/{}/iterations:3/real_time", bench, speed);
        if (auto it = medians_.find(name); it != medians_.end()) return it->second;
        if (auto it = sums_.find(name); it != sums_.end())
          return {it->second.first.first / it->second.second,
                  it->second.first.second / it->second.second};
        return {0, 0};
      };
      const auto hand = time("BM_FfmpegByHand");
      const auto both = time("BM_ProbeThenFfmpegByHand");
      const auto prepare = time("BM_PrepareDesktopAudio");
      // A benchmark that was filtered out or failed gives 0, and the speed is skipped rather than
      // divided by zero.
      if (hand.first <= 0 || both.first <= 0 || prepare.first <= 0) continue;
      // A ratio above 1 means prepare_desktop_audio took longer: 900 ms against 600 ms prints
      // 1.500.
      std::printf(
          "speed %.2f, wall: prepare_desktop_audio %.0f ms; ffmpeg by hand %.0f ms (ratio %.3f); "
          "ffprobe + ffmpeg by hand %.0f ms (ratio %.3f)\n",
          std::atoi(speed) / 100.0, prepare.first, hand.first, prepare.first / hand.first,
          both.first, prepare.first / both.first);
      std::printf(
          "speed %.2f, cpu:  prepare_desktop_audio %.0f ms; ffmpeg by hand %.0f ms (ratio %.3f); "
          "ffprobe + ffmpeg by hand %.0f ms (ratio %.3f)\n",
          std::atoi(speed) / 100.0, prepare.second, hand.second, prepare.second / hand.second,
          both.second, prepare.second / both.second);
    }
  }

 private:
  std::map<std::string, std::pair<double, double>> medians_;
  // Without repetitions: sums for the mean.
  std::map<std::string, std::pair<std::pair<double, double>, int>> sums_;
};

}  // namespace
}  // namespace mervo

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv first, so that a mistyped flag ends the program
  // before the clip is made.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mervo::set_up(argv[0]);
  mervo::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The reporter has its figures only after all runs have ended.
  reporter.print_ratios();
  mervo::tear_down();
  benchmark::Shutdown();
  return 0;
}
