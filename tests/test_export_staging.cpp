// Whole exports sent in parts ahead of their call, through the bridge's hooks and the program's
// command table as the web view hands requests over: the parts reach the disk as they arrive,
// in a file nobody sees until the call names it; an export whose call never comes (the page
// reloaded), or that fills the disk, leaves no file and no space taken.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge_hooks.h"
#include "bridge/part_uploads.h"
#include "dispatch.h"
#include "node_fixture.h"
#include "platform/conventions.h"
#include "project_test_util.h"
#include "small_disk.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bridge::kPartBytes;
using testing::FakeApp;
using testing::TempDir;

constexpr const char* kSave = "save_export_to_downloads";

std::vector<uint8_t> random_bytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

std::vector<uint8_t> file_bytes(const fs::path& path) {
  const std::string text = testing::read_file(path);
  return {text.begin(), text.end()};
}

// The page's side of the bridge: its requests as the back-end hands them to the program's hooks.
class Page {
 public:
  explicit Page(FakeApp& app,
                std::chrono::steady_clock::duration idle_limit = bridge::kUploadIdleLimit)
      : app_(app), hooks_(bridge::bridge_hooks(testing::program_table(), idle_limit)) {}

  std::future<platform::BridgeResponse> send(const std::string& command, const std::string& query,
                                             std::vector<uint8_t> body) {
    platform::BridgeRequest request{"main", std::string(testing::kStudioPage),
                                    std::string(testing::kStudioOrigin),
                                    "mervo-ipc://localhost/" + command + "?" + query};
    auto promise = std::make_shared<std::promise<platform::BridgeResponse>>();
    auto answer = promise->get_future();
    if (auto admitted = hooks_.admit(app_, request); !admitted) {
      promise->set_value({403, "", admitted.error().message});
      return answer;
    }
    hooks_.call(app_, std::move(request), std::move(body),
                [promise](platform::BridgeResponse r) { promise->set_value(std::move(r)); });
    return answer;
  }
  std::future<platform::BridgeResponse> send_part(const std::string& id, uint64_t at,
                                                  std::span<const uint8_t> bytes) {
    return send(kSave, "part=" + id + "&at=" + std::to_string(at), {bytes.begin(), bytes.end()});
  }
  // The call of an upload: its JSON alone, naming all the upload's bytes.
  std::future<platform::BridgeResponse> send_call(const std::string& id,
                                                  const std::string& filename, uint64_t size) {
    const std::string json =
        nlohmann::json{{"filename", filename}, {"data", {{"$bytes", {0, size}}}}}.dump();
    return send(kSave, "parts=" + id + "&args=" + std::to_string(json.size()),
                {json.begin(), json.end()});
  }
  // A whole export small enough for one request: the bytes are the body, the JSON in the URL.
  std::future<platform::BridgeResponse> send_small(const std::string& filename,
                                                   std::span<const uint8_t> bytes) {
    const std::string json =
        nlohmann::json{{"filename", filename}, {"data", {{"$bytes", {0, bytes.size()}}}}}.dump();
    std::string escaped;
    for (unsigned char c : json) {
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%%%02X", c);
      escaped += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return send(kSave, "json=" + escaped, {bytes.begin(), bytes.end()});
  }

  platform::BridgeResponse wait(std::future<platform::BridgeResponse>& answer) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (answer.wait_for(1ms) != std::future_status::ready) {
      app_.run_posted_tasks();
      if (std::chrono::steady_clock::now() > end) return {0, "", "no answer"};
    }
    return answer.get();
  }
  platform::BridgeResponse wait(std::future<platform::BridgeResponse>&& answer) {
    return wait(answer);
  }

 private:
  FakeApp& app_;
  platform::BridgeHooks hooks_;
};

// The user's Downloads folder for the exports: root/home/Downloads, HOME (on Windows
// USERPROFILE) pointing at root/home.
struct UserFolders {
  explicit UserFolders(const fs::path& root) : home(root / "home"), downloads(home / "Downloads") {
    fs::create_directories(downloads);
  }
  fs::path home;
  fs::path downloads;
  testing::ScopedEnv env{std::string(platform::kUserProfileVariable), home.string()};
};

std::string json_path(const fs::path& path) {
  return nlohmann::json(path.string()).dump();
}

TEST(StagedExport, PartsGoToDiskUnseenAndTheCallNamesTheFile) {
  TempDir tmp;
  FakeApp app(tmp.path());
  UserFolders user(tmp.path());
  const fs::path& downloads = user.downloads;
  testing::write_file(downloads / "film.mp4", "already here");
  Page page(app);
  const auto data = random_bytes(3 * kPartBytes + 1000, 1);
  uint64_t furthest = 0;
  for (const size_t index : {2, 0, 3, 1}) {
    SCOPED_TRACE(index);
    const uint64_t at = index * kPartBytes;
    const auto part = std::span(data).subspan(at, std::min<size_t>(kPartBytes, data.size() - at));
    auto answer = page.wait(page.send_part("1-a", at, part));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, "null");
    furthest = std::max<uint64_t>(furthest, at + part.size());
    // On the disk already, in a file without a name: the folder shows nothing new.
    EXPECT_EQ(testing::folder_names(downloads), std::vector<std::string>{"film.mp4"});
    const auto unnamed = testing::unnamed_files_in(downloads);
    ASSERT_EQ(unnamed.size(), 1u);
    EXPECT_EQ(unnamed[0].size, furthest);
  }
  auto answer = page.wait(page.send_call("1-a", "film.mp4", data.size()));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, json_path(downloads / "film (1).mp4"));
  EXPECT_EQ(file_bytes(downloads / "film (1).mp4"), data);
  EXPECT_EQ(testing::read_file(downloads / "film.mp4"), "already here");
  EXPECT_TRUE(testing::unnamed_files_in(downloads).empty());
}

// Two exports on their way at once, their parts and calls interleaved and every request in
// flight together: each file gets exactly its own bytes, and the names go in the order of the
// calls.
TEST(StagedExport, TwoExportsWhoseCallsInterleave) {
  TempDir tmp;
  FakeApp app(tmp.path());
  UserFolders user(tmp.path());
  const fs::path& downloads = user.downloads;
  Page page(app);
  const auto a = random_bytes(3 * kPartBytes - 7, 2);
  const auto b = random_bytes(2 * kPartBytes - 5, 3);
  auto part_of = [](const std::vector<uint8_t>& d, size_t i) {
    const size_t at = i * kPartBytes;
    return std::span(d).subspan(at, std::min<size_t>(kPartBytes, d.size() - at));
  };
  std::vector<std::future<platform::BridgeResponse>> parts;
  parts.push_back(page.send_part("1-a", 0, part_of(a, 0)));
  parts.push_back(page.send_part("2-b", kPartBytes, part_of(b, 1)));
  parts.push_back(page.send_part("1-a", 2 * kPartBytes, part_of(a, 2)));
  parts.push_back(page.send_part("2-b", 0, part_of(b, 0)));
  parts.push_back(page.send_part("1-a", kPartBytes, part_of(a, 1)));
  auto call_b = page.send_call("2-b", "clip.mp4", b.size());
  auto call_a = page.send_call("1-a", "clip.mp4", a.size());
  for (auto& part : parts) {
    auto answer = page.wait(part);
    EXPECT_EQ(answer.status, 200) << answer.body;
  }
  auto answer_b = page.wait(call_b);
  auto answer_a = page.wait(call_a);
  ASSERT_EQ(answer_b.status, 200) << answer_b.body;
  ASSERT_EQ(answer_a.status, 200) << answer_a.body;
  EXPECT_EQ(answer_b.body, json_path(downloads / "clip.mp4"));
  EXPECT_EQ(answer_a.body, json_path(downloads / "clip (1).mp4"));
  EXPECT_EQ(file_bytes(downloads / "clip.mp4"), b);
  EXPECT_EQ(file_bytes(downloads / "clip (1).mp4"), a);
  EXPECT_TRUE(testing::unnamed_files_in(downloads).empty());
}

// The page reloads after half of an export's parts: its call never comes. The parts took their
// room on the disk; once they stop coming they give it back, and the reloaded page's own export
// is the only file.
TEST(StagedExport, AReloadMidExportLeavesNoFileAndFreesItsSpace) {
  TempDir tmp;
  UserFolders user(tmp.path());
  const fs::path& downloads = user.downloads;
  if (auto refused = testing::mount_small_disk(downloads, 32ull << 20))
    GTEST_SKIP() << "needs a disk of its own: " << *refused;
  FakeApp app(tmp.path());
  const uint64_t before = testing::used_bytes(downloads);
  Page page(app, 1s);
  const auto data = random_bytes(8 * kPartBytes, 4);
  for (size_t i = 0; i < 4; ++i) {
    auto answer = page.wait(
        page.send_part("1-r", i * kPartBytes, std::span(data).subspan(i * kPartBytes, kPartBytes)));
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  EXPECT_GE(testing::used_bytes(downloads), before + 4 * kPartBytes);
  // The reloaded page exports something small.
  const auto small = random_bytes(1000, 5);
  auto answer = page.wait(page.send_small("after.txt", small));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(
      testing::eventually([&] { return testing::unnamed_files_in(downloads).empty(); }, 10s));
  // The room comes back with the file's last reference, which the kernel lets go of on the
  // closing thread a moment after its descriptor has left the table that /proc shows.
  EXPECT_TRUE(testing::eventually(
      [&] { return testing::used_bytes(downloads) < before + kPartBytes; }, 10s))
      << testing::used_bytes(downloads) << " bytes in use, " << before << " before";
  EXPECT_EQ(testing::folder_names(downloads), std::vector<std::string>{"after.txt"});
  EXPECT_EQ(file_bytes(downloads / "after.txt"), small);
  // The rest of the old export, should it still come, makes nothing either.
  for (size_t i = 4; i < 8; ++i)
    (void)page.wait(
        page.send_part("1-r", i * kPartBytes, std::span(data).subspan(i * kPartBytes, kPartBytes)));
  auto late = page.wait(page.send_call("1-r", "late.bin", data.size()));
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(testing::folder_names(downloads), std::vector<std::string>{"after.txt"});
}

// An export larger than the disk: the part that does not fit is refused with the system's text,
// the call after it too, and the room the parts took is free again at once.
TEST(StagedExport, AFullDiskLeavesNoFileAndNoSpaceTaken) {
  TempDir tmp;
  UserFolders user(tmp.path());
  const fs::path& downloads = user.downloads;
  if (auto refused = testing::mount_small_disk(downloads, 4ull << 20))
    GTEST_SKIP() << "needs a disk of its own: " << *refused;
  FakeApp app(tmp.path());
  const uint64_t before = testing::used_bytes(downloads);
  Page page(app);
  const auto data = random_bytes(8 * kPartBytes, 6);
  std::string refusal;
  for (size_t i = 0; i < 8 && refusal.empty(); ++i) {
    auto answer = page.wait(
        page.send_part("1-f", i * kPartBytes, std::span(data).subspan(i * kPartBytes, kPartBytes)));
    if (answer.status != 200) refusal = answer.body;
  }
  EXPECT_NE(refusal.find("No space left on device (os error 28)"), std::string::npos) << refusal;
  EXPECT_TRUE(testing::unnamed_files_in(downloads).empty());
  EXPECT_EQ(testing::used_bytes(downloads), before);
  auto call = page.wait(page.send_call("1-f", "big.bin", data.size()));
  EXPECT_EQ(call.status, 400);
  EXPECT_TRUE(testing::folder_names(downloads).empty());
  // The disk is usable again.
  const auto small = random_bytes(kPartBytes, 7);
  auto answer = page.wait(page.send_small("small.bin", small));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(file_bytes(downloads / "small.bin"), small);
}

}  // namespace
}  // namespace mervo
