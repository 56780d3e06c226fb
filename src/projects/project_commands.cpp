#include "projects/project_commands.h"

#include "projects/exports.h"
#include "projects/file_manager.h"
#include "projects/project_meta.h"
#include "projects/project_store.h"

namespace mervo {

void add_project_commands(CommandTable& table) {
  // Everything on the user's files runs on the file queue, in the page's order: a save and the
  // load after it, the calls of one streamed export, never two writes at once.
  constexpr auto files = RunsOn::file_queue;
  table.add("save_project", files, &save_project, "name", "content");
  table.add("load_project", files, &load_project, "name");
  table.add("delete_project", files, &delete_project, "name");
  table.add("list_projects", files, &list_projects);
  table.add("save_project_meta", files, &save_project_meta, "name", "content");
  table.add("list_projects_meta", files, &list_projects_meta);
  table.add("save_export_to_downloads", files, &save_export_to_downloads, "filename", "data");
  // A whole export's parts go to disk as they arrive.
  table.stage_parts("save_export_to_downloads", &unnamed_export_file);
  table.add("start_export_stream", files, &start_export_stream, "filename");
  table.add("write_export_stream_chunk", files, &write_export_stream_chunk, "path", "position",
            "data");
  table.add("finish_export_stream", files, &finish_export_stream, "path");
  // The file manager answers later; the window thread goes on meanwhile.
  table.add_answering_later("open_downloads_folder", &open_downloads_folder);
  table.add_answering_later("reveal_in_explorer", &reveal_in_explorer, "path");
}

}  // namespace mervo
