// A 64 MiB export through the real command dispatcher, whole and in 1 MiB chunks, with the bytes
// sent raw beside the JSON ({"$bytes":[offset,length]}) and as a JSON array of numbers, next to
// writing the same bytes straight to a file with one write and fsync (what
// `dd if=/dev/zero of=FILE bs=1M count=64 conv=fsync` does).
//
// Run: build/bench/bench_exports --benchmark_repetitions=3
// The files go to $MERVO_BENCH_TMPDIR (default: the system's temporary
// folder)/mervo-bench-*/Downloads.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "base/error.h"
#include "bridge/command_table.h"
#include "bridge/permissions.h"
#include "platform/app.h"
#include "platform/files.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;

constexpr size_t kExportSize = 64u << 20;
// Must divide kExportSize exactly, because the chunk loops take a full chunk each time: 67108864 /
// 1048576 gives 64 chunks.
constexpr size_t kChunkSize = 1u << 20;

class BenchApp final : public platform::App {
 public:
  explicit BenchApp(fs::path root) : root_(std::move(root)) {
    // The port has to agree with the page address and origin that Setup::call puts into each
    // invocation.
    manage(std::make_shared<AppServerOrigin>(AppServerOrigin{43175}));
  }
  Result<fs::path> app_data_dir() const override { return root_ / "data"; }
  Result<fs::path> resource_dir() const override { return root_; }
  Result<fs::path> known_downloads_dir() const override { return root_ / "Downloads"; }
  std::shared_ptr<platform::Window> window(std::string_view) override { return nullptr; }
  Result<void> post_to_window_thread(std::function<void()> task) override {
    // Runs the task at once on the calling thread, so whatever is posted has finished when this
    // returns.
    task();
    return {};
  }
  void emit(std::string_view, std::string) override {}
  void show_open_dialog(const platform::OpenDialogSpec&,
                        std::function<void(platform::DialogResult)> done) override {
    done(std::nullopt);
  }

 private:
  fs::path root_;
};

// The order of the members matters: root is made first, which also sets HOME, then the app is
// built from it, and then the command table.
struct Setup {
  fs::path root;
  BenchApp app;
  CommandTable table = build_command_table();

  static fs::path make_root() {
    const char* base = ::getenv("MERVO_BENCH_TMPDIR");
    fs::path dir = base ? fs::path(base) : fs::temp_directory_path();
    dir /= fmt::format("mervo-bench-{}", std::random_device{}());
    fs::create_directories(dir / "Downloads");
    ::setenv("HOME", dir.c_str(), 1);  // $HOME/Downloads is the Downloads folder
    return dir;
  }
  Setup() : root(make_root()), app(root) {}
  ~Setup() { fs::remove_all(root); }

  fs::path downloads() const { return root / "Downloads"; }
  void clear_downloads() {
    // Empties the folder but keeps it, since the next iteration writes there again.
    for (const auto& e : fs::directory_iterator(downloads())) fs::remove_all(e.path());
  }
  // Dispatches a call; gives the answer's body, throws on failure.
  std::string call(const std::string& command, std::string args,
                   mervo::bridge::Blob blob = nullptr) {
    // Starts as a failure, so a command that never answers ends in an exception. The callback
    // writes into this local, so the answer has to arrive before dispatch returns.
    Answer answer{false, "no answer"};
    table.dispatch(
        app, Invocation{command, "main", "http://127.0.0.1:43175/studio/video", std::move(args),
                        std::move(blob), [&](Answer a) { answer = std::move(a); },
                        "http://127.0.0.1:43175"});
    if (!answer.ok) throw std::runtime_error(command + ": " + answer.body);
    return answer.body;
  }
};

Setup& setup() {
  // Built by the first benchmark that asks and shared by the rest; its folder is removed when the
  // program exits.
  static Setup s;
  return s;
}

// The content decides the length of the JSON: a zero takes two characters with its comma, a random
// byte about 3.6 on average, so 64 MiB becomes about 128 or 228 MiB of text.
enum class Content { zeros, random };

std::vector<uint8_t> make_bytes(Content content) {
  std::vector<uint8_t> bytes(kExportSize, 0);
  if (content == Content::random) {
    // The fixed seed gives the same bytes in every run, so results can be compared.
    std::mt19937_64 rng(42);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  }
  return bytes;
}

std::string number_array(std::span<const uint8_t> bytes) {
  std::string out;
  // At most three digits and a comma per byte, plus the two brackets, so the string never has to
  // grow. The bytes 0, 255, 7 become [0,255,7].
  out.reserve(bytes.size() * 4 + 2);
  out.push_back('[');
  char buffer[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, bytes[i]);
    // to_chars writes no terminating zero, so the end pointer marks where the digits stop.
    out.append(buffer, end);
  }
  out.push_back(']');
  return out;
}

void finish(benchmark::State& state, size_t json_bytes) {
  // Throughput counts the exported bytes, not the JSON text, so raw and JSON runs can be compared
  // directly. A json_bytes of 0 leaves the counter out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kExportSize));
  if (json_bytes) state.counters["json_MiB"] = static_cast<double>(json_bytes) / (1 << 20);
}

void BM_WriteFsyncBaseline(benchmark::State& state) {
  auto& s = setup();
  const auto bytes = make_bytes(Content::zeros);
  for (auto _ : state) {
    auto file = platform::open_file(s.downloads() / "baseline.bin", platform::OpenMode::truncate);
    if (!file || !(*file)->write_all(bytes) || !(*file)->sync()) {
      state.SkipWithError("write failed");
      break;
    }
    // The file is let go while the clock still runs, and before the folder is emptied.
    file->reset();
    state.PauseTiming();
    s.clear_downloads();
    state.ResumeTiming();
  }
  finish(state, 0);
}

void BM_WholeRaw(benchmark::State& state) {
  auto& s = setup();
  // Made once, outside the timing, and passed again in each iteration.
  auto blob = mervo::bridge::make_blob(make_bytes(Content::zeros));
  const std::string args =
      fmt::format(R"({{"filename":"export.bin","data":{{"$bytes":[0,{}]}}}})", kExportSize);
  for (auto _ : state) {
    s.call("save_export_to_downloads", args, blob);
    state.PauseTiming();
    s.clear_downloads();
    state.ResumeTiming();
  }
  finish(state, 0);
}

void BM_ChunkedRaw(benchmark::State& state) {
  auto& s = setup();
  const auto bytes = make_bytes(Content::zeros);
  // One blob per chunk, as the page sends them.
  std::vector<mervo::bridge::Blob> blobs;
  for (size_t pos = 0; pos < kExportSize; pos += kChunkSize)
    blobs.push_back(mervo::bridge::make_blob(
        std::vector<uint8_t>(bytes.begin() + pos, bytes.begin() + pos + kChunkSize)));
  for (auto _ : state) {
    // The answer is JSON text that already carries its own quotes, so it goes into the later
    // arguments as it is.
    const std::string path = s.call("start_export_stream", R"({"filename":"export.bin"})");
    // The position is the place in the file (chunk 3 goes to 3145728), while the offset in
    // "$bytes" stays 0 because each chunk has its own blob.
    for (size_t i = 0; i < blobs.size(); ++i)
      s.call("write_export_stream_chunk",
             fmt::format(R"({{"path":{},"position":{},"data":{{"$bytes":[0,{}]}}}})", path,
                         i * kChunkSize, kChunkSize),
             blobs[i]);
    s.call("finish_export_stream", fmt::format(R"({{"path":{}}})", path));
    state.PauseTiming();
    s.clear_downloads();
    state.ResumeTiming();
  }
  finish(state, 0);
}

void BM_WholeJson(benchmark::State& state, Content content) {
  auto& s = setup();
  const auto bytes = make_bytes(content);
  const std::string args = R"({"filename":"export.bin","data":)" + number_array(bytes) + "}";
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = args;  // the bridge hands the dispatcher its own string
    state.ResumeTiming();
    s.call("save_export_to_downloads", std::move(copy));
    state.PauseTiming();
    s.clear_downloads();
    state.ResumeTiming();
  }
  finish(state, args.size());
}

void BM_ChunkedJson(benchmark::State& state, Content content) {
  auto& s = setup();
  const auto bytes = make_bytes(content);
  std::vector<std::string> arrays;
  size_t json_bytes = 0;
  for (size_t pos = 0; pos < kExportSize; pos += kChunkSize) {
    arrays.push_back(number_array(std::span(bytes).subspan(pos, kChunkSize)));
    // Counts only the arrays, without the path and position around them.
    json_bytes += arrays.back().size();
  }
  for (auto _ : state) {
    const std::string path = s.call("start_export_stream", R"({"filename":"export.bin"})");
    for (size_t i = 0; i < arrays.size(); ++i) {
      // Putting the arguments together copies megabytes of text for each chunk, so the clock is
      // stopped meanwhile.
      state.PauseTiming();
      std::string args =
          fmt::format(R"({{"path":{},"position":{},"data":{}}})", path, i * kChunkSize, arrays[i]);
      state.ResumeTiming();
      s.call("write_export_stream_chunk", std::move(args));
    }
    s.call("finish_export_stream", fmt::format(R"({{"path":{}}})", path));
    state.PauseTiming();
    s.clear_downloads();
    state.ResumeTiming();
  }
  finish(state, json_bytes);
}

// Wraps a registration and chains the shared settings onto it. Real time matters here because
// waiting for the disk uses hardly any CPU; MinTime lets the library choose enough iterations to
// fill about a second.
#define MERVO_EXPORT_BENCH(...) \
  __VA_ARGS__->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)

MERVO_EXPORT_BENCH(BENCHMARK(BM_WriteFsyncBaseline));
MERVO_EXPORT_BENCH(BENCHMARK(BM_WholeRaw));
MERVO_EXPORT_BENCH(BENCHMARK(BM_ChunkedRaw));
// The second argument only names the case, as in BM_WholeJson/zeros; the third is what the
// function receives.
MERVO_EXPORT_BENCH(BENCHMARK_CAPTURE(BM_WholeJson, zeros, Content::zeros));
MERVO_EXPORT_BENCH(BENCHMARK_CAPTURE(BM_WholeJson, random, Content::random));
MERVO_EXPORT_BENCH(BENCHMARK_CAPTURE(BM_ChunkedJson, zeros, Content::zeros));
MERVO_EXPORT_BENCH(BENCHMARK_CAPTURE(BM_ChunkedJson, random, Content::random));

}  // namespace
}  // namespace mervo

BENCHMARK_MAIN();
