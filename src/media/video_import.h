// The command import_desktop_videos: the user picks video files in a native dialog over the
// main window, and each one is brought into the media store.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "base/error.h"
#include "bridge/command_table.h"
#include "media/media_store.h"
#include "platform/app.h"

namespace mervo {

// The dialog: title, one filter with the video extensions (lower case; the dialog matches upper
// case too), several files, owned by the main window.
platform::OpenDialogSpec video_dialog_spec();

// What import_desktop_videos does once the dialog has answered `picked`: one media record per
// chosen file, in the dialog's order; an empty list when the user cancelled. A file that fails
// takes back this call's stored files.
Result<std::vector<DesktopVideo>> import_picked_videos(platform::App& app,
                                                       platform::DialogResult picked);

// Registers import_desktop_videos and convert_desktop_video, and declares the conversion's
// progress event.
void add_video_commands(CommandTable& table);

}  // namespace mervo
