/*
 * Lets the user pick video files and brings them into the media store as one batch. The dialog has
 * to run on the window thread while the command waits elsewhere, so pick_videos joins the two with
 * a promise shared through PickChannel. The chosen paths then go one by one through
 * prepare_video_file, and the first failure undoes the files stored before it.
 */
#include "video_import/video_import.h"

#include <fmt/format.h>

#include <exception>
#include <future>
#include <memory>
#include <mutex>

#include "main/app_data.h"
#include "main/async_runtime.h"
#include "video_import/media_tools.h"
#include "video_import/video_conversion.h"

namespace mervo {

namespace fs = std::filesystem;

namespace {

using PickResult = std::expected<platform::DialogResult, std::string>;

// The dialog's one result. Whoever holds the last reference without having answered breaks the
// promise, so the waiting side learns that no answer will come.
struct PickChannel {
  std::promise<PickResult> promise;
  std::once_flag answered;
  // The first answer wins. A second set_value on the same promise would throw, so call_once drops
  // later answers.
  void answer(PickResult result) {
    std::call_once(answered, [&] { promise.set_value(std::move(result)); });
  }
};

// Runs the dialog on the window thread and waits for its answer on the blocking pool.
std::expected<platform::DialogResult, std::string> pick_videos(platform::App& app) {
  auto channel = std::make_shared<PickChannel>();
  auto future = channel->promise.get_future();
  auto posted = app.post_to_window_thread([&app, channel]() mutable {
    if (app.window("main") == nullptr) {
      channel->answer(std::unexpected(std::string("The Studio window is not available.")));
      return;
    }
    app.show_open_dialog(video_dialog_spec(), [channel](platform::DialogResult chosen) {
      channel->answer(std::move(chosen));
    });
  });
  if (!posted)
    return std::unexpected(fmt::format("Could not open the video picker: {}", posted.error()));
  // Gives up this function's own reference before waiting. If it were kept, a task or callback
  // destroyed without answering could not break the promise, and the wait below would never end.
  channel.reset();

  auto wait = [future = std::move(future)]() mutable -> PickResult {
    try {
      return future.get();
    } catch (const std::future_error& e) {
      // Reached when the last PickChannel reference went away unanswered.
      return std::unexpected(fmt::format("The video picker did not return a result: {}", e.what()));
    }
  };
  try {
    // get() blocks the caller until the dialog is answered, so the caller must not be the window
    // thread, which has to run the posted task.
    return AsyncRuntime::global().spawn_blocking(std::move(wait)).get();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Could not wait for the video picker: {}", e.what()));
  }
}

}  // namespace

platform::OpenDialogSpec video_dialog_spec() {
  platform::OpenDialogSpec spec;
  spec.title = "Choose video files";
  spec.filter_name = "Video files";
  spec.extensions = {"mp4", "mov",  "m4v", "mkv", "webm", "avi", "mts", "m2ts", "3gp",
                     "mpg", "mpeg", "wmv", "flv", "ogv",  "mxf", "ts",  "vob"};
  spec.multiple = true;
  spec.owner_window = "main";
  return spec;
}

std::expected<std::vector<DesktopVideo>, std::string> import_desktop_videos(platform::App& app) {
  auto picked = pick_videos(app);
  if (!picked) return std::unexpected(picked.error());
  // Cancelling returns before the store and the media tools are looked up, so it succeeds even
  // where those would fail.
  if (!*picked) return std::vector<DesktopVideo>{};
  const std::vector<fs::path>& chosen = **picked;
  if (chosen.empty()) return std::vector<DesktopVideo>{};

  auto app_data = resolve_app_data_dir(app);
  if (!app_data) return std::unexpected(app_data.error());
  const fs::path store = media_store_dir(*app_data);
  auto tools = locate_media_tools(app);
  if (!tools) return std::unexpected(tools.error());

  std::vector<DesktopVideo> imported;
  for (const auto& source : chosen) {
    auto video = prepare_video_file(app, *tools, store, source, false);
    if (!video) {
      // If the third of three files fails, the two stored before it are removed and the third
      // one's error is returned.
      for (const auto& earlier : imported) {
        std::error_code ec;
        // `ec` is ignored so that a failed removal neither throws nor hides the import error.
        fs::remove(stored_video_path(store, earlier.id), ec);
      }
      return std::unexpected(fmt::format("Could not import \"{}\": {}",
                                         file_display_name(source, "selected video"),
                                         video.error()));
    }
    imported.push_back(std::move(*video));
  }
  return imported;
}

void add_video_commands(CommandTable& table) {
  table.add("import_desktop_videos", RunsOn::async_task, &import_desktop_videos);
  table.add("convert_desktop_video", RunsOn::async_task, &convert_desktop_video,
            std::array<std::string_view, 1>{"sourcePath"});
}

}  // namespace mervo
