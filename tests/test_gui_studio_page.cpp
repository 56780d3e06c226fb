// The reference Studio page in the real product window, with real clips: each panel's main path
// driven through the page's own buttons (tests/fixtures/studio_page_driver.js), the file dialogs
// answered with xdotool as a person does, and a screenshot of each panel kept in the build folder
// (test-artifacts/studio-page-<panel>.png; looked at, not compared).
#include <gtest/gtest.h>

#include "installed_product.h"
#include "json_lines.h"
#include "media_clips.h"
#include "node_fixture.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using testing::json;
using namespace std::chrono_literals;

const fs::path kArtifacts = fs::path(MERVO_BINARY_DIR) / "test-artifacts";

// The reference page with the driver appended; the page's own files are unchanged.
std::string driven_page(uint16_t collector_port) {
  std::string page =
      testing::read_file(fs::path(MERVO_SOURCE_DIR) / "app-server" / "studio" / "index.html");
  std::string driver = testing::read_file(testing::fixture_path("studio_page_driver.js"));
  const std::string_view token = "__COLLECTOR__";
  driver.replace(driver.find(token), token.size(),
                 fmt::format("http://127.0.0.1:{}", collector_port));
  page.insert(page.rfind("</body>"), "<script>\n" + driver + "</script>\n");
  return page;
}

TEST(StudioPage, EveryPanelsMainPathInTheRealWindow) {
  testing::TempDir gates;
  testing::Reports collector(
      testing::start_node(testing::fixture_path("step_collector.js"), {gates.path().string()}));
  const json listening = collector.wait_for(
      "port", [](const json&) { return true; }, 10s);
  ASSERT_FALSE(listening.is_null());

  testing::InstalledProduct product(driven_page(listening["port"].get<uint16_t>()));
  const fs::path clip = product.picks / "Harbour at dusk.mp4";
  const fs::path sound = product.picks / "whoosh.m4a";
  fs::copy_file(testing::clip("h264_aac_1080p"), clip);
  fs::copy_file(testing::clip("tone"), sound);
  const fs::path home = product.app_data.parent_path().parent_path() / "home";
  fs::create_directories(home / "Downloads");
  product.start();

  // Everything the page reported, for failure messages.
  auto reported = [&] {
    std::string all;
    for (const json& line : collector.lines()) all += line.dump() + "\n";
    return all + product.diagnostics();
  };
  // The page's report of a step (or of its failure); an object with "step" either way.
  auto step = [&](const std::string& name, std::chrono::milliseconds limit = 120s) {
    json found = collector.wait_for(
        "step", [&](const json& s) { return s == name || s == "failed"; }, limit);
    return found.is_object() ? found : json{{"step", "(none)"}};
  };
  // Takes the panel's screenshot when the page is ready for it, then lets the page go on.
  auto screenshot = [&](const std::string& panel) {
    ASSERT_FALSE(collector
                     .wait_for(
                         "shot", [&](const json& s) { return s == panel; }, 120s)
                     .is_null())
        << product.diagnostics();
    std::this_thread::sleep_for(400ms);  // the last frame painted
    const fs::path file = kArtifacts / ("studio-page-" + panel + ".png");
    fs::remove(file);
    EXPECT_TRUE(product.screenshot(file)) << file;
    testing::write_file(gates.path() / panel, "");
  };
  auto pick = [&](const std::string& dialog, const std::string& title, const fs::path& file) {
    ASSERT_FALSE(collector
                     .wait_for(
                         "dialog", [&](const json& d) { return d == dialog; }, 120s)
                     .is_null())
        << product.diagnostics();
    const std::string id = product.wait_for_dialog(title);
    ASSERT_FALSE(id.empty()) << product.diagnostics();
    product.pick(title, id, file);
  };

  // Projects: a refused save shown in the panel, two saves, an export to Downloads, a delete.
  const json projects = step("projects");
  ASSERT_EQ(projects.value("step", ""), "projects") << reported();
  EXPECT_EQ(projects.value("refused", ""), "save_project: Project name is required");
  const fs::path exported = home / "Downloads" / "Lisbon trip.json";
  EXPECT_EQ(projects.value("exported", ""), "Exported to " + exported.string());
  // The export bar with "Show in folder" shows only once there is a file.
  EXPECT_EQ(projects.value("exportBarAtStart", ""), "none");
  EXPECT_EQ(projects.value("exportBar", ""), "flex");
  EXPECT_NE(testing::read_file(exported).find("\"Lisbon trip\""), std::string::npos);
  ASSERT_EQ(projects["rows"].size(), 1u) << projects.dump();
  EXPECT_TRUE(projects["rows"][0].get<std::string>().starts_with("Lisbon trip 3 "))
      << projects.dump();
  EXPECT_FALSE(fs::exists(product.app_data / "projects" / "Berlin.json"));
  EXPECT_EQ(projects.value("error", "?"), "");
  screenshot("projects");

  // Videos: the import's progress to 100 %, the preview from the app server, a seek.
  pick("videos", "Choose video files", clip);
  const json videos = step("videos");
  ASSERT_EQ(videos.value("step", ""), "videos") << reported();
  EXPECT_EQ(videos.value("finalPercent", ""), "100 %");
  EXPECT_EQ(videos.value("fill", ""), "100%");
  EXPECT_EQ(videos.value("label", ""), "Imported Harbour at dusk.mp4");
  EXPECT_FALSE(videos["percents"].empty()) << "the progress bar was never seen";
  EXPECT_GE(videos.value("readyState", 0), 2);
  EXPECT_NEAR(videos.value("currentTime", 0.0), 0.5, 0.05);
  EXPECT_NEAR(videos.value("duration", 0.0), 1.0, 0.1);
  ASSERT_EQ(videos["rows"].size(), 1u);
  EXPECT_NE(videos["rows"][0].get<std::string>().find("1920×1080"), std::string::npos);
  EXPECT_EQ(videos.value("error", "?"), "");
  screenshot("videos");
  const json convert = step("convert");
  ASSERT_EQ(convert.value("step", ""), "convert") << reported();
  EXPECT_EQ(convert.value("label", ""), "Converted Harbour at dusk.mp4");
  EXPECT_EQ(convert.value("finalPercent", ""), "100 %");
  ASSERT_EQ(convert["rows"].size(), 2u);
  EXPECT_NE(convert["rows"][0].get<std::string>().find("re-encoded"), std::string::npos);
  EXPECT_EQ(testing::stored_files(product.app_data / "studio-media").size(), 2u);

  // Audio: prepared at 1.5x, drawn from the served WAV, played; released.
  const json audio = step("audio");
  ASSERT_EQ(audio.value("step", ""), "audio") << reported();
  EXPECT_EQ(audio.value("error", "?"), "");
  EXPECT_NE(audio.value("status", "").find("at 1.5× · 0:00."), std::string::npos) << audio.dump();
  EXPECT_NE(audio.value("status", "").find("48000 Hz, 2 channels"), std::string::npos);
  EXPECT_GT(audio.value("drawn", 0), 2000);
  EXPECT_GE(audio.value("readyState", 0), 1) << audio.dump();
  EXPECT_EQ(testing::stored_files(product.app_data / "studio-audio-cache").size(), 1u);
  screenshot("audio");
  const json released = step("released");
  EXPECT_EQ(released.value("error", "?"), "");
  EXPECT_TRUE(testing::eventually(
      [&] { return testing::stored_files(product.app_data / "studio-audio-cache").empty(); }, 10s));

  // Sound effects: imported, chosen as a default, played.
  pick("sounds", "Choose a sound effect", sound);
  const json sounds = step("sounds");
  ASSERT_EQ(sounds.value("step", ""), "sounds") << reported();
  ASSERT_EQ(sounds["rows"].size(), 1u);
  EXPECT_TRUE(sounds["rows"][0].get<std::string>().find("whoosh.m4a") != std::string::npos);
  EXPECT_EQ(sounds.value("chosen", "").size(), 32u);
  EXPECT_GE(sounds.value("soundReadyState", 0), 1) << sounds.dump();
  EXPECT_EQ(sounds.value("error", "?"), "");
  screenshot("sounds");

  EXPECT_EQ(step("done").value("step", ""), "done") << reported();
  auto status = product.close();
  ASSERT_TRUE(status) << product.diagnostics();
  EXPECT_TRUE(status->success());
}

}  // namespace
}  // namespace mervo
