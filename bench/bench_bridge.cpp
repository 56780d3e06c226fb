// Sends 64 MiB from a Studio page to the shell through the real bridge, once as raw bytes and
// once as a JSON array of numbers, and prints the timings next to a plain memory copy.
// Run under a display: scripts/with-display.sh build/bench/bench_bridge [bytes]
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "bridge/bridge_hooks.h"
#include "bridge/command_table.h"
#include "bridge/permissions.h"
#include "config/app_config.h"
#include "platform/process.h"
#include "platform/shell.h"

namespace {

using mervo::Bytes;

// Stands in for the export command: receives the bytes and answers a checksum of them.
mervo::Result<nlohmann::ordered_json> sink(std::string filename, Bytes data) {
  uint64_t sum = 0;
  for (auto piece : data.pieces)
    for (size_t i = 0; i < piece.size(); i += 4096) sum = (sum + piece[i]) % 1000000007;
  nlohmann::ordered_json j;
  j["filename"] = filename;
  j["size"] = data.size();
  j["sum"] = sum;
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string size = argc > 1 ? argv[1] : std::to_string(64 * 1024 * 1024);
  mervo::platform::ProcessSpec spec;
  spec.program = "node";
  spec.args = {std::string(MERVO_BENCH_DIR) + "/fixtures/bridge_bench_server.js", size};
  spec.stdout_spec = mervo::platform::StdioSpec::pipe();
  spec.end_with_parent = true;
  auto server = mervo::platform::spawn(spec);
  if (!server) {
    fmt::print(stderr, "cannot start node: {}\n", server.error());
    return 1;
  }
  auto read_line = [&]() {
    static std::string pending;
    char buffer[4096];
    for (;;) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
      }
      auto n = (*server)->read(mervo::platform::Pipe::out, buffer);
      if (!n || *n == 0) return std::string();
      pending.append(buffer, *n);
    }
  };
  const int port = nlohmann::json::parse(read_line()).value("port", 0);

  // A plain copy of the same amount of memory, for scale.
  std::vector<uint8_t> a(std::stoull(size), 1), b(a.size());
  auto t0 = std::chrono::steady_clock::now();
  std::memcpy(b.data(), a.data(), a.size());
  const double memcpy_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

  static mervo::CommandTable table;
  table.add("save_export_to_downloads", mervo::RunsOn::window_thread, &sink, "filename", "data");
  std::string report;
  std::thread waiter;
  auto ran = mervo::platform::AppBuilder()
                 .setup([&](mervo::platform::App& app) -> mervo::Result<void> {
                   // The bench's server stands in for the app server this shell started.
                   app.manage(std::make_shared<mervo::AppServerOrigin>(
                       mervo::AppServerOrigin{static_cast<uint16_t>(port)}));
                   (void)app.window("main")->navigate(
                       fmt::format("http://127.0.0.1:{}/studio/video", port));
                   waiter = std::thread([&] {
                     report = read_line();
                     (void)app.post_to_window_thread([&app] { app.window("main")->close(); });
                   });
                   return {};
                 })
                 .bridge(mervo::bridge::bridge_hooks(table))
                 .run(mervo::config::kIdentity, mervo::config::kMainWindow);
  if (waiter.joinable()) waiter.join();
  (void)(*server)->kill();
  if (!ran) {
    fmt::print(stderr, "{}\n", ran.error());
    return 1;
  }
  auto r = nlohmann::json::parse(report, nullptr, false);
  fmt::print("bytes sent:                 {}\n", size);
  fmt::print("memcpy in C++:              {:.1f} ms\n", memcpy_ms);
  fmt::print("Uint8Array.slice in page:   {:.1f} ms\n", r.value("copyMs", -1.0));
  fmt::print("raw bytes through bridge:   {:.1f} ms  answer {}\n", r.value("rawMs", -1.0),
             r.contains("rawAnswer") ? r["rawAnswer"].dump() : r.value("rawError", "?"));
  fmt::print("JSON number array:          {:.1f} ms  (building the array {:.1f} ms) answer {}\n",
             r.value("jsonMs", -1.0), r.value("arrayBuildMs", -1.0),
             r.contains("arrayAnswer") ? r["arrayAnswer"].dump() : r.value("jsonError", "?"));
  fmt::print("page checksum:              {}\n", r.value("sum", 0));
  return 0;
}
