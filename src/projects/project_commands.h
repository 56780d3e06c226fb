// Registration of the project, export and file-manager commands.
#pragma once

#include "bridge/command_table.h"

namespace mervo {

// save_project, load_project, delete_project, list_projects, save_project_meta,
// list_projects_meta, save_export_to_downloads, start_export_stream, write_export_stream_chunk,
// finish_export_stream, reveal_in_explorer, open_downloads_folder.
void add_project_commands(CommandTable& table);

}  // namespace mervo
