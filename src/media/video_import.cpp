/*
 * Turns picked files into stored videos, one after another in the picked order; the first failure
 * ends the call and tries to remove what it has stored so far. Registration hands the command
 * table the dialog's description and the import step as separate functions. The import therefore
 * takes the dialog's answer as a plain argument and opens no window itself.
 */
#include "media/video_import.h"
#include "base/error.h"

#include <fmt/format.h>

#include <memory>

#include "media/media_tools.h"
#include "media/video_conversion.h"

namespace mervo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVideoPicker = "video picker";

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

Result<std::vector<DesktopVideo>> import_picked_videos(platform::App& app,
                                                       platform::DialogResult picked) {
  // Returning before the lookups below means a cancelled dialog succeeds even where the media
  // tools are missing.
  if (!picked) return std::vector<DesktopVideo>{};
  const std::vector<fs::path>& chosen = *picked;
  if (chosen.empty()) return std::vector<DesktopVideo>{};

  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  const fs::path store = media_store_dir(*app_data);
  auto tools = locate_media_tools(app);
  if (!tools) return std::unexpected(tools.error());

  std::vector<DesktopVideo> imported;
  for (const auto& source : chosen) {
    // false lets a source within the stream copy limits keep its video unchanged.
    auto video = prepare_video_file(app, *tools, store, source, false);
    if (!video) {
      for (const auto& earlier : imported) {
        // Removal errors are ignored so that the caller still learns why the import failed; the
        // failing file needs no removal, because prepare_video_file leaves nothing behind.
        std::error_code ec;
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
  table.add_after_pick("import_desktop_videos", &video_dialog_spec, kVideoPicker,
                       &import_picked_videos);
  // Preparing a video blocks until ffmpeg ends, so this must stay off the window thread.
  table.add("convert_desktop_video", RunsOn::blocking, &convert_desktop_video, "sourcePath");
  table.add_event(kConvertProgress);
}

}  // namespace mervo
