// The real file dialogs of the running product: the Studio page calls import_desktop_videos and
// import_desktop_sound, the GTK file chooser opens over the main window, and the test picks a
// real clip and a real sound file in it the way a person does (typing the path with xdotool),
// or cancels it. The page reports the records and what the reference app server answers for
// their URLs with a Range request; the test checks them against the stored files.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <thread>

#include "installed_product.h"
#include "json_lines.h"
#include "media_clips.h"
#include "node_fixture.h"
#include "sounds/sound_library.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The Studio page of this test: it runs the steps in order and reports each result (or error)
// to the collector at `report_url`.
std::string scenario_page(const std::string& report_url) {
  return R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
const report = (r) =>
  fetch(')" +
         report_url +
         R"(', { method: 'POST', mode: 'no-cors', body: JSON.stringify(r) });
const invoke = (command, args = {}) => window.mervoDesktop.invoke(command, args);
// One ranged GET of a served file, as the media elements of the Studio page make them.
async function ranged(url, range) {
  const r = await fetch(url, { headers: { Range: range } });
  return {
    status: r.status,
    contentRange: r.headers.get('Content-Range'),
    contentType: r.headers.get('Content-Type'),
    bytes: Array.from(new Uint8Array(await r.arrayBuffer())),
  };
}
async function step(name, run) {
  try {
    await report({ step: name, result: await run() });
  } catch (e) {
    await report({ step: name, error: String(e) });
  }
}
(async () => {
  await report({ step: 'loaded' });
  await step('cancelledVideos', () => invoke('import_desktop_videos'));
  await step('videos', async () => {
    const records = await invoke('import_desktop_videos');
    return { records, range: await ranged(records[0].url, 'bytes=100-199') };
  });
  await step('cancelledSound', () => invoke('import_desktop_sound'));
  await step('sound', async () => {
    const record = await invoke('import_desktop_sound');
    return { record, range: await ranged(record.url, 'bytes=10-59'), listed: await invoke('list_desktop_sounds') };
  });
})();
</script></body></html>)";
}

using testing::Reports;

using testing::InstalledProduct;

std::vector<uint8_t> file_bytes(const fs::path& path, size_t offset, size_t length) {
  const std::string all = testing::read_file(path);
  if (offset >= all.size()) return {};
  const std::string part = all.substr(offset, length);
  return std::vector<uint8_t>(part.begin(), part.end());
}

// What the reference app server answered for a ranged request of `stored`.
void expect_served_range(const json& range, const fs::path& stored, size_t first, size_t last,
                         const std::string& content_type) {
  const auto size = fs::file_size(stored);
  ASSERT_GT(size, last);
  EXPECT_EQ(range.value("status", 0), 206) << range.dump();
  EXPECT_EQ(range.value("contentRange", ""), fmt::format("bytes {}-{}/{}", first, last, size));
  EXPECT_EQ(range.value("contentType", ""), content_type);
  EXPECT_EQ(range["bytes"].get<std::vector<uint8_t>>(),
            file_bytes(stored, first, last - first + 1));
}

bool is_id(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(RealDialogs, PickAClipAndASoundInTheGtkDialogsAndTheServerServesThem) {
  auto collector = testing::start_node(testing::fixture_path("report_collector.js"));
  ASSERT_TRUE(collector);
  Reports reports(std::move(collector));
  const json listening = reports.wait_for(
      "port", [](const json&) { return true; }, 20s);
  ASSERT_TRUE(listening.is_object());
  const std::string report_url =
      fmt::format("http://127.0.0.1:{}/report", listening["port"].get<int>());

  InstalledProduct product(scenario_page(report_url));
  // Real files with the names a user gives them, alone in their folder.
  const fs::path clip = product.picks / "Holiday clip.mp4";
  const fs::path sound = product.picks / "door bell.m4a";
  fs::copy_file(testing::clip("h264_aac_1080p"), clip);
  fs::copy_file(testing::clip("tone"), sound);
  product.start();
  auto step = [&](const std::string& name) {
    return reports.wait_for(
        "step", [&](const json& v) { return v == name; }, 120s);
  };
  ASSERT_TRUE(step("loaded").is_object()) << product.diagnostics();

  // Cancelled dialogs answer nothing.
  const std::string videos_title = "Choose video files";
  const std::string sound_title = "Choose a sound effect";
  std::string dialog = product.wait_for_dialog(videos_title);
  ASSERT_FALSE(dialog.empty()) << product.diagnostics();
  product.cancel(videos_title, dialog);
  const json cancelled_videos = step("cancelledVideos");
  EXPECT_EQ(cancelled_videos["result"], json::array()) << cancelled_videos.dump();

  dialog = product.wait_for_dialog(videos_title);
  ASSERT_FALSE(dialog.empty()) << product.diagnostics();
  product.pick(videos_title, dialog, clip);
  const json videos = step("videos");
  ASSERT_TRUE(videos.contains("result")) << videos.dump() << product.diagnostics();

  dialog = product.wait_for_dialog(sound_title);
  ASSERT_FALSE(dialog.empty()) << product.diagnostics();
  product.cancel(sound_title, dialog);
  const json cancelled_sound = step("cancelledSound");
  EXPECT_TRUE(cancelled_sound.contains("result") && cancelled_sound["result"].is_null())
      << cancelled_sound.dump();

  dialog = product.wait_for_dialog(sound_title);
  ASSERT_FALSE(dialog.empty()) << product.diagnostics();
  product.pick(sound_title, dialog, sound);
  const json sounds = step("sound");
  ASSERT_TRUE(sounds.contains("result")) << sounds.dump() << product.diagnostics();

  // The video: one record of the picked clip, taken over unchanged into the media store.
  const json& records = videos["result"]["records"];
  ASSERT_EQ(records.size(), 1u) << videos.dump();
  const json& video = records[0];
  const std::string media_id = video.value("id", "");
  EXPECT_TRUE(is_id(media_id)) << video.dump();
  EXPECT_EQ(video.value("name", ""), "Holiday clip.mp4");
  EXPECT_EQ(video.value("sourcePath", ""), clip.string());
  EXPECT_EQ(video.value("url", ""), "/api/studio/desktop-media/" + media_id);
  EXPECT_EQ(video.value("width", 0), 1920);
  EXPECT_EQ(video.value("height", 0), 1080);
  EXPECT_NEAR(video.value("duration", 0.0), 1.0, 0.1);
  EXPECT_EQ(video.value("converted", true), false);
  const fs::path stored_video = product.app_data / "studio-media" / (media_id + ".mp4");
  EXPECT_EQ(testing::stored_files(product.app_data / "studio-media"),
            std::vector<fs::path>{stored_video});
  const ProbeOutput probe = testing::probe_file(stored_video);
  const auto stream = first_stream_of_type(probe, "video");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->codec_name, "h264");
  EXPECT_EQ(stream->width, 1920u);
  expect_served_range(videos["result"]["range"], stored_video, 100, 199, "video/mp4");

  // The sound: a byte-for-byte copy in the sound library, listed and served.
  const json& record = sounds["result"]["record"];
  const std::string sound_id = record.value("id", "");
  EXPECT_TRUE(is_id(sound_id)) << record.dump();
  EXPECT_EQ(record.value("name", ""), "door bell.m4a");
  EXPECT_EQ(record.value("sourcePath", ""), sound.string());
  EXPECT_EQ(record.value("url", ""), "/api/studio/desktop-library-sound/" + sound_id);
  EXPECT_EQ(sounds["result"]["listed"], json::array({record}));
  const fs::path stored_sound = product.app_data / "studio-sounds" / (sound_id + ".m4a");
  EXPECT_EQ(testing::read_file(stored_sound), testing::read_file(sound));
  auto library =
      parse_stored_library(testing::read_file(product.app_data / "studio-sounds" / "library.json"));
  ASSERT_TRUE(library) << library.error();
  ASSERT_EQ(library->sounds.size(), 1u);
  EXPECT_EQ(library->sounds[0],
            (StoredSound{sound_id, "door bell.m4a", sound.string(), sound_id + ".m4a"}));
  expect_served_range(sounds["result"]["range"], stored_sound, 10, 59, "audio/mp4");

  auto status = product.close();
  ASSERT_TRUE(status) << product.diagnostics();
  EXPECT_TRUE(status->success()) << platform::describe(*status);
}

}  // namespace
}  // namespace mervo
