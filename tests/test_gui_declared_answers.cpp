// Every command's real answer against the type the page's declarations give it: a Studio page
// in the real product window calls all the commands through the @mervo/desktop-bridge package
// (its index.js as the web team imports it) with real files (a clip and a sound picked in the GTK
// dialogs as a person does, projects, exports to Downloads, the file manager as a stand-in
// service on a message bus of the test's own) and reports each answer and each event; the test
// checks them with the descriptions' own check (check_answer, check_event), and that no command
// of the table went without an answer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "bridge/api_declarations.h"
#include "dispatch.h"
#include "file_manager_fakes.h"
#include "installed_product.h"
#include "json_lines.h"
#include "media_clips.h"
#include "node_fixture.h"
#include "project_test_util.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The page: imports the package from its own folder and reports {command, answer} or
// {command, error} for each call, {dialog} before each file dialog, then {events, done}.
std::string scenario_page(const std::string& report_url) {
  return R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>
<script type="module">
import { invoke, isDesktop, listen } from '/studio/assets/studio.js';
const report = (r) =>
  fetch(')" +
         report_url +
         R"(', { method: 'POST', mode: 'no-cors', body: JSON.stringify(r) });
const events = [];
listen('desktop-video-convert-progress', (payload) => events.push(payload));
async function call(command, args) {
  try {
    const answer = await invoke(command, args);
    await report({ command, answer });
    return answer;
  } catch (error) {
    await report({ command, error: String(error) });
    throw error;
  }
}
(async () => {
  await report({ desktop: isDesktop() });
  try {
    await call('get_app_data_dir');
    await call('save_project', { name: 'Typed', content: '{"tracks":[]}' });
    await call('load_project', { name: 'Typed' });
    await call('save_project_meta', { name: 'Typed', content: '{"name":"Typed"}' });
    await call('list_projects');
    await call('list_projects_meta');
    await call('delete_project', { name: 'Typed' });
    const exported = await call('save_export_to_downloads',
                                { filename: 'typed.bin', data: new Uint8Array([1, 2, 3]) });
    const path = await call('start_export_stream', { filename: 'typed stream.bin' });
    await call('write_export_stream_chunk', { path, position: 0, data: [4, 5, 6] });
    await call('finish_export_stream', { path });
    await call('reveal_in_explorer', { path: exported });
    await call('open_downloads_folder');
    await report({ dialog: 'videos' });
    const videos = await call('import_desktop_videos');
    const converted = await call('convert_desktop_video', { sourcePath: videos[0].sourcePath });
    const cacheId = await call('prepare_desktop_audio', { mediaId: converted.id, speed: 1.5 });
    await call('cleanup_desktop_audio', { cacheId });
    await report({ dialog: 'sound' });
    const sound = await call('import_desktop_sound');
    await call('list_desktop_sounds');
    await call('set_desktop_sound_default', { key: 'transition:wipe', soundId: sound.id });
    await call('get_desktop_sound_default', { key: 'transition:wipe' });
    await call('get_desktop_sound_default', { key: 'filter:vintage' });
  } catch (error) {
    // reported with its command
  }
  await report({ events, done: true });
})();
</script></body></html>)";
}

TEST(DeclaredAnswers, EveryCommandsRealAnswerIsOfItsDeclaredType) {
  testing::TempDir tmp;
  testing::PrivateBus bus(tmp.path() / "bus");
  testing::FakeFileManager file_manager(bus, tmp.path() / "file_manager.jsonl");
  ASSERT_TRUE(file_manager.ready);
  // The product's session bus: the one with the stand-in file manager.
  testing::ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", bus.address);

  testing::Reports reports(testing::start_node(testing::fixture_path("report_collector.js")));
  const json listening = reports.wait_for(
      "port", [](const json&) { return true; }, 20s);
  ASSERT_TRUE(listening.is_object());
  testing::InstalledProduct product(
      scenario_page(fmt::format("http://127.0.0.1:{}/report", listening["port"].get<int>())));
  // The package's script, as the build assembled it, where the page imports it from.
  const fs::path standalone =
      product.app_data.parent_path().parent_path() / "app" / "desktop-resources" / "standalone";
  fs::copy_file(fs::path(MERVO_BINARY_DIR) / "packages" / "desktop-bridge" / "index.js",
                standalone / "studio" / "studio.js", fs::copy_options::overwrite_existing);
  const fs::path clip = product.picks / "Harbour at dusk.mp4";
  const fs::path sound = product.picks / "whoosh.m4a";
  fs::copy_file(testing::clip("h264_60fps"), clip);
  fs::copy_file(testing::clip("tone"), sound);
  fs::create_directories(product.app_data.parent_path().parent_path() / "home" / "Downloads");
  product.start();

  const json desktop = reports.wait_for(
      "desktop", [](const json&) { return true; }, 120s);
  ASSERT_EQ(desktop.value("desktop", false), true) << product.diagnostics();
  auto pick = [&](const std::string& name, const std::string& title, const fs::path& file) {
    ASSERT_TRUE(reports
                    .wait_for(
                        "dialog", [&](const json& d) { return d == name; }, 120s)
                    .is_object())
        << product.diagnostics();
    const std::string id = product.wait_for_dialog(title);
    ASSERT_FALSE(id.empty()) << product.diagnostics();
    product.pick(title, id, file);
  };
  pick("videos", "Choose video files", clip);
  pick("sound", "Choose a sound effect", sound);
  const json done = reports.wait_for(
      "done", [](const json&) { return true; }, 180s);
  ASSERT_TRUE(done.is_object()) << product.diagnostics();

  const CommandTable& table = testing::program_table();
  std::set<std::string> answered;
  for (const json& line : reports.lines()) {
    if (!line.is_object() || !line.contains("command")) continue;
    const std::string command = line["command"];
    SCOPED_TRACE(line.dump());
    ASSERT_TRUE(line.contains("answer")) << "the command failed: " << line.value("error", "");
    auto checked = check_answer(table, command, line["answer"]);
    EXPECT_TRUE(checked) << checked.error();
    answered.insert(command);
  }
  const auto names = table.names();
  EXPECT_EQ(answered, std::set<std::string>(names.begin(), names.end()));

  // The conversions' progress, as the page's listener received it.
  ASSERT_FALSE(done["events"].empty()) << "no progress event came";
  for (const json& payload : done["events"]) {
    auto checked = check_event(table, "desktop-video-convert-progress", payload);
    EXPECT_TRUE(checked) << checked.error();
  }
  // The file manager was asked, so the two answers came from real requests.
  EXPECT_EQ(file_manager.calls().size(), 2u);

  auto status = product.close();
  ASSERT_TRUE(status) << product.diagnostics();
  EXPECT_TRUE(status->success());
}

}  // namespace
}  // namespace mervo
