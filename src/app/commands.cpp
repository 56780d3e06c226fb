// The program's command table.
#include "bridge/command_table.h"
#include "media/desktop_audio.h"
#include "media/video_import.h"
#include "projects/app_data_folder.h"
#include "projects/project_commands.h"
#include "sounds/sound_library.h"

namespace mervo {

CommandTable build_command_table() {
  CommandTable table;
  // On the window thread: the start-up made the folder, so the call only looks at it (a stat),
  // and the page's most frequent small call is spared two thread hops.
  table.add("get_app_data_dir", RunsOn::window_thread, &get_app_data_dir);
  add_project_commands(table);
  add_video_commands(table);
  add_sound_library_commands(table);
  add_desktop_audio_commands(table);
  return table;
}

}  // namespace mervo
