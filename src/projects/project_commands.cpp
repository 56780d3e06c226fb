#include "projects/project_commands.h"

#include "projects/exports.h"
#include "projects/file_manager.h"
#include "projects/project_meta.h"
#include "projects/project_store.h"

namespace mervo {

void add_project_commands(CommandTable& table) {
  constexpr auto window = RunsOn::window_thread;
  table.add("save_project", window, &save_project, "name", "content");
  table.add("load_project", window, &load_project, "name");
  table.add("delete_project", window, &delete_project, "name");
  table.add("list_projects", window, &list_projects);
  table.add("save_project_meta", window, &save_project_meta, "name", "content");
  table.add("list_projects_meta", window, &list_projects_meta);
  table.add("save_export_to_downloads", window, &save_export_to_downloads, "filename", "data");
  table.add("start_export_stream", window, &start_export_stream, "filename");
  table.add("write_export_stream_chunk", window, &write_export_stream_chunk, "path", "position",
            "data");
  table.add("finish_export_stream", window, &finish_export_stream, "path");
  // The file manager answers later; the window thread goes on meanwhile.
  table.add_answering_later("open_downloads_folder", &open_downloads_folder);
  table.add_answering_later("reveal_in_explorer", &reveal_in_explorer, "path");
}

}  // namespace mervo
