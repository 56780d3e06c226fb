// The real Linux shell (GTK window, WebKitGTK web view, command bridge) with a page served on
// 127.0.0.1: the Studio page of the app server's port may call commands; a page at another
// path, one that moved itself to the Studio path with history.pushState, and the Studio page of
// another port may not. Blob and File bodies a page sends itself are refused without being read,
// and events from the shell reach the page's listeners.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "bridge/bridge_hooks.h"
#include "bridge/command_table.h"
#include "bridge/permissions.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "test_support.h"

namespace mervo {
namespace {

using nlohmann::json;

// Answers what a chunk call carried, so the page can check the bytes arrived unchanged.
Result<nlohmann::ordered_json> echo_chunk(std::string path, uint64_t position, Bytes data) {
  nlohmann::ordered_json j;
  j["pathLength"] = path.size();
  j["position"] = position;
  j["bytes"] = data.joined();
  return j;
}

// Answers the size and a checksum of what an export call carried (large byte arrays travel in
// parts; the sum shows every byte arrived in its place).
Result<nlohmann::ordered_json> digest_export(std::string filename, Bytes data) {
  uint64_t sum = 0;
  for (auto piece : data.pieces)
    for (uint8_t byte : piece) sum = (sum * 31 + byte) % 1000000007;
  nlohmann::ordered_json j;
  j["nameLength"] = filename.size();
  j["size"] = data.size();
  j["sum"] = sum;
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
    t.add("write_export_stream_chunk", RunsOn::window_thread, &echo_chunk, "path", "position",
          "data");
    t.add("save_export_to_downloads", RunsOn::window_thread, &digest_export, "filename", "data");
    return t;
  }();
  std::thread driver;
  auto ran =
      platform::AppBuilder()
          .setup([&](platform::App& app) -> Result<void> {
            driver = std::thread([&] {
              auto ports = wait_for([](const json& r) { return r.contains("port"); });
              const int port = ports.value("port", 0);
              std::string base = "http://127.0.0.1:" + std::to_string(port);
              std::string other_base =
                  "http://127.0.0.1:" + std::to_string(ports.value("otherPort", 0));
              // The test's server stands in for the app server this shell started.
              app.manage(
                  std::make_shared<AppServerOrigin>(AppServerOrigin{static_cast<uint16_t>(port)}));
              (void)app.post_to_window_thread(
                  [&app, base] { (void)app.window("main")->navigate(base + "/studio/video"); });
              auto studio = wait_for([&](const json& r) {
                return r.value("path", "") == "/studio/video" && r.value("origin", "") == base;
              });
              app.emit("bridge-test", R"({"n":1,"text":"é\u2028"})");
              wait_for([](const json& r) { return r.contains("second"); });
              app.emit("bridge-test", "2");
              wait_for([](const json& r) { return r.value("second", json()) == 2; });
              (void)app.post_to_window_thread(
                  [&app, base] { (void)app.window("main")->navigate(base + "/studio/other"); });
              wait_for([](const json& r) { return r.value("path", "") == "/studio/other"; });
              // The page went away and back to its pushed entry: either its document returned
              // (and called) or the Studio page loaded afresh.
              wait_for([&](const json& r) {
                return r.contains("bfcachePath") ||
                       (r.value("origin", "") == base && r.value("visit", 0) == 2);
              });
              (void)app.post_to_window_thread([&app, other_base] {
                (void)app.window("main")->navigate(other_base + "/studio/video");
              });
              wait_for([&](const json& r) { return r.value("origin", "") == other_base; });
              (void)app.post_to_window_thread([&app] { app.window("main")->close(); });
              done = true;
            });
            return {};
          })
          .bridge(bridge::bridge_hooks(table))
          .run(config::kIdentity, config::kMainWindow);
  if (driver.joinable()) driver.join();
  (void)(*server)->kill();
  (void)(*server)->wait();
  reader.join();
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(done);

  std::lock_guard lock(mutex);
  json studio, other, other_port, returned, frame;
  std::vector<json> events, seconds;
  const std::string base = "http://127.0.0.1:" + std::to_string(reports.at(0).value("port", 0));
  for (const auto& r : reports) {
    if (r.value("path", "") == "/studio/video" && r.value("origin", "") == base &&
        r.value("visit", 0) == 1)
      studio = r;
    if (r.contains("bfcachePath")) returned = r;
    if (r.contains("frame") && r.value("top", "") == base) frame = r;
    if (r.value("path", "") == "/studio/video" && r.value("origin", "") != base) other_port = r;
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
  // Byte arrays larger than one part, alone and beside a long JSON part.
  const auto big_digest = [](size_t skip, size_t name_length) {
    const size_t size = 3 * 1024 * 1024 + 5;
    uint64_t sum = 0;
    for (size_t i = skip; i < size; ++i) sum = (sum * 31 + ((i * 7 + 3) & 255)) % 1000000007;
    return json{{"nameLength", name_length}, {"size", size - skip}, {"sum", sum}};
  };
  EXPECT_EQ(studio["big"], big_digest(0, 3)) << studio["big"].dump();
  EXPECT_EQ(studio["bigLong"], big_digest(7, 20000)) << studio["bigLong"].dump();
  // The first listener stopped itself after one event; the second saw both.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], json::parse(R"({"n":1,"text":"é\u2028"})"));
  EXPECT_EQ(seconds.size(), 2u);
  // Same page, other path: refused.
  EXPECT_FALSE(other.contains("dir")) << other.dump();
  EXPECT_NE(other.value("error", "").find("not allowed"), std::string::npos) << other.dump();
  // history.pushState to the Studio path changes the page's URL, not the committed document.
  EXPECT_EQ(other.value("pushedPath", ""), "/studio/video");
  EXPECT_FALSE(other.contains("afterPushState")) << other.dump();
  EXPECT_NE(other.value("afterPushStateError", "")
                .find("not allowed on window \"main\", URL: " + base + "/studio/other"),
            std::string::npos)
      << other.dump();
  // Nor does leaving and coming back to the pushed entry: a document never returns from the
  // back-forward cache under a URL it pushed.
  EXPECT_FALSE(returned.contains("bfcache")) << returned.dump();
  // The Studio page of another port on 127.0.0.1: refused, before and after pushState.
  ASSERT_TRUE(other_port.is_object()) << "no report from the other port";
  EXPECT_FALSE(other_port.contains("dir")) << other_port.dump();
  EXPECT_NE(other_port.value("error", "").find("not allowed"), std::string::npos)
      << other_port.dump();
  EXPECT_FALSE(other_port.contains("afterPushState")) << other_port.dump();

  // Blob and File bodies sent by a page itself, allowed or refused: the shell answers each with
  // a refusal and runs on (it answered everything after them, and this test ran to its end).
  const std::string not_from_bridge = "Command calls are accepted only through the desktop bridge";
  EXPECT_EQ(studio["direct"]["blob"], "Command no_such_command not found") << studio.dump();
  EXPECT_EQ(studio["direct"]["file"], not_from_bridge);
  EXPECT_EQ(studio["direct"]["typedBlob"], not_from_bridge);
  EXPECT_EQ(studio["direct"]["bytes"], not_from_bridge);
  for (const json* refused : {&other, &other_port}) {
    for (const char* kind : {"blob", "file", "typedBlob", "bytes"}) {
      const std::string answer = (*refused)["direct"].value(kind, "");
      EXPECT_TRUE(answer.find("not allowed") != std::string::npos ||
                  answer.find("not found") != std::string::npos)
          << kind << ": " << refused->dump();
    }
  }
  // A page that replaces fetch and traps Object.prototype sees none of the bridge's requests.
  EXPECT_EQ(studio.value("afterOverride", ""), studio.value("dir", "-")) << studio.dump();
  EXPECT_EQ(studio.value("seenByPage", -1), 0) << studio.dump();
  EXPECT_EQ(studio.value("keyInSource", true), false) << studio.dump();

  // A script message the page sends the bridge's handler itself carries no key: refused.
  EXPECT_EQ(studio.value("directMessage", ""), "0" + not_from_bridge) << studio.dump();
  // A frame of another origin inside the Studio page has no bridge, cannot reach the page's,
  // and is refused by the message handler and by the scheme alike.
  ASSERT_TRUE(frame.is_object()) << "no report from the frame";
  EXPECT_FALSE(frame.value("hasBridge", true)) << frame.dump();
  EXPECT_EQ(frame.value("message", ""), "0" + not_from_bridge) << frame.dump();
  EXPECT_FALSE(frame.contains("parentInvoke")) << frame.dump();
  EXPECT_NE(frame.value("parentInvokeError", ""), "") << frame.dump();
  EXPECT_NE(
      frame.value("fetch", "")
          .find("Command calls from origin \"" + frame.value("frame", "") + "\" are not accepted"),
      std::string::npos)
      << frame.dump();
}

}  // namespace
}  // namespace mervo
