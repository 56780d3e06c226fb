/*
 * Registers the project and metadata commands, all on the window thread.
 */
#include "main/project_commands.h"

#include "main/project_meta.h"
#include "main/project_store.h"

namespace mervo {

void add_project_commands(CommandTable& table) {
  constexpr auto window = RunsOn::window_thread;
  // The names in braces follow the order of the handler's parameters after `app`; keep both in
  // step when a signature changes.
  table.add("save_project", window, &save_project, {"name", "content"});
  table.add("load_project", window, &load_project, {"name"});
  table.add("delete_project", window, &delete_project, {"name"});
  table.add("list_projects", window, &list_projects);
  table.add("save_project_meta", window, &save_project_meta, {"name", "content"});
  table.add("list_projects_meta", window, &list_projects_meta);
}

}  // namespace mervo
