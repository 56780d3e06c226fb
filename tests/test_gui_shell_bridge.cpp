// The real Linux shell (GTK window, WebKitGTK web view, command bridge) with a page served on
// 127.0.0.1: the Studio page may call commands, a page at another path may not, and events
// from the shell reach the page's listeners.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "main/command_table.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "test_support.h"

namespace mervo {
namespace {

using nlohmann::json;

// Answers what a chunk call carried, so the page can check the bytes arrived unchanged.
std::expected<nlohmann::ordered_json, std::string> echo_chunk(std::string path, uint64_t position,
                                                              Bytes data) {
  nlohmann::ordered_json j;
  j["pathLength"] = path.size();
  j["position"] = position;
  j["bytes"] = std::vector<uint8_t>(data.view.begin(), data.view.end());
  return j;
}

TEST(LinuxShell, BridgePermissionsAndEvents) {
  testing::TempDir tmp;
  ::setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
  ::setenv("HOME", tmp.path().c_str(), 1);

  platform::ProcessSpec spec;
  spec.program = "node";
  spec.args = {std::string(MERVO_SOURCE_DIR) + "/tests/fixtures/bridge_page_server.js"};
  spec.stdout_spec = platform::StdioSpec::pipe();
  spec.end_with_parent = true;
  auto server = platform::spawn(spec);
  ASSERT_TRUE(server) << server.error();

  // Lines the page reported, read on a thread of their own.
  std::mutex mutex;
  std::vector<json> reports;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::string pending;
    char buffer[4096];
    for (;;) {
      auto n = (*server)->read(platform::Pipe::out, buffer);
      if (!n || *n == 0) return;
      pending.append(buffer, *n);
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(mutex);
        reports.push_back(json::parse(pending.substr(0, nl), nullptr, false));
        pending.erase(0, nl + 1);
      }
    }
  });
  auto wait_for = [&](auto&& predicate) {
    for (int i = 0; i < 600; ++i) {
      {
        std::lock_guard lock(mutex);
        for (const auto& r : reports)
          if (predicate(r)) return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return json();
  };

  static const CommandTable table = [] {
    CommandTable t = build_command_table();
    t.add("write_export_stream_chunk", RunsOn::window_thread, &echo_chunk,
          {"path", "position", "data"});
    return t;
  }();
  std::thread driver;
  auto ran =
      platform::AppBuilder()
          .setup([&](platform::App& app) -> std::expected<void, std::string> {
            driver = std::thread([&] {
              auto port = wait_for([](const json& r) { return r.contains("port"); });
              std::string base = "http://127.0.0.1:" + std::to_string(port.value("port", 0));
              (void)app.post_to_window_thread(
                  [&app, base] { (void)app.window("main")->navigate(base + "/studio/video"); });
              auto studio =
                  wait_for([](const json& r) { return r.value("path", "") == "/studio/video"; });
              app.emit("bridge-test", R"({"n":1,"text":"é\u2028"})");
              wait_for([](const json& r) { return r.contains("second"); });
              app.emit("bridge-test", "2");
              wait_for([](const json& r) { return r.value("second", json()) == 2; });
              (void)app.post_to_window_thread(
                  [&app, base] { (void)app.window("main")->navigate(base + "/studio/other"); });
              wait_for([](const json& r) { return r.value("path", "") == "/studio/other"; });
              (void)app.post_to_window_thread([&app] { app.window("main")->close(); });
              done = true;
            });
            return {};
          })
          .command_handler([](platform::App& app, platform::Invocation call) {
            table.dispatch(app, std::move(call));
          })
          .run(config::kIdentity, config::kMainWindow);
  if (driver.joinable()) driver.join();
  (void)(*server)->kill();
  (void)(*server)->wait();
  reader.join();
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(done);

  std::lock_guard lock(mutex);
  json studio, other;
  std::vector<json> events, seconds;
  for (const auto& r : reports) {
    if (r.value("path", "") == "/studio/video") studio = r;
    if (r.value("path", "") == "/studio/other") other = r;
    if (r.contains("event")) events.push_back(r["event"]);
    if (r.contains("second")) seconds.push_back(r["second"]);
  }
  EXPECT_TRUE(studio.value("hasBridge", false));
  EXPECT_EQ(studio.value("dir", ""), (tmp.path() / "data" / "com.mervo.studio").string())
      << studio.dump();
  EXPECT_EQ(studio.value("caseError", ""), "Command Get_app_data_dir not found");
  EXPECT_NE(studio.value("badArgs", ""), "");
  const json all = json::parse(R"({"pathLength":3,"position":7,"bytes":[0,1,2,254,255]})");
  EXPECT_EQ(studio["raw"], all);
  EXPECT_EQ(studio["view"], json::parse(R"({"pathLength":4,"position":7,"bytes":[1,2,254]})"));
  EXPECT_EQ(studio["buffer"]["bytes"], all["bytes"]);
  EXPECT_EQ(studio["long"]["pathLength"], 10000);
  EXPECT_EQ(studio["long"]["bytes"], all["bytes"]);
  EXPECT_EQ(studio["numbers"]["bytes"], all["bytes"]);
  EXPECT_NE(studio.value("badNumbers", "").find("`data`"), std::string::npos) << studio.dump();
  // The first listener stopped itself after one event; the second saw both.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], json::parse(R"({"n":1,"text":"é\u2028"})"));
  EXPECT_EQ(seconds.size(), 2u);
  // Same page, other path: refused.
  EXPECT_FALSE(other.contains("dir")) << other.dump();
  EXPECT_NE(other.value("error", "").find("not allowed"), std::string::npos) << other.dump();
}

}  // namespace
}  // namespace mervo
