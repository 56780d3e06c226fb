// The program's command table.
#include "main/app_data.h"
#include "main/command_table.h"
#include "main/project_commands.h"
#include "sound_library/sound_library.h"
#include "video_import/desktop_audio.h"
#include "video_import/video_import.h"

namespace mervo {

// A command is in the returned table only when it is added here or by one of the group functions
// called here; a new group needs its own call.
CommandTable build_command_table() {
  CommandTable table;
  table.add("get_app_data_dir", RunsOn::window_thread, &get_app_data_dir);
  add_project_commands(table);
  add_video_commands(table);
  add_sound_library_commands(table);
  add_desktop_audio_commands(table);
  return table;
}

}  // namespace mervo
