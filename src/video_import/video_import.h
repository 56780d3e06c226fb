// The command import_desktop_videos: the user picks video files in a native dialog over the
// main window, and each one is brought into the media store.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "main/command_table.h"
#include "platform/app.h"
#include "video_import/media_store.h"

namespace mervo {

// The dialog: title, one filter with the video extensions (lower case; the dialog matches upper
// case too), several files, owned by the main window.
platform::OpenDialogSpec video_dialog_spec();

// Shows the dialog and answers one media record per chosen file, in the dialog's order; an
// empty list when the user cancels. A file that fails takes back this call's stored files.
// Waits for the dialog on the calling thread; the command itself waits on none.
std::expected<std::vector<DesktopVideo>, std::string> import_desktop_videos(platform::App& app);

// What import_desktop_videos does once the dialog has answered `picked`.
std::expected<std::vector<DesktopVideo>, std::string> import_picked_videos(
    platform::App& app, platform::DialogResult picked);

// Registers import_desktop_videos and convert_desktop_video.
void add_video_commands(CommandTable& table);

}  // namespace mervo
