// Projects: one document per project, stored as "<safe project name>.json" in the projects
// folder of the app data folder. The content is opaque text, stored and returned byte for byte.
//
// Saves replace a file whole: the new content goes to a temporary file in the same folder that
// is flushed and renamed over the old one, so a failed save (a full disk, a crash) leaves the old
// content in place.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/paths.h"
#include "bridge/command_table.h"
#include "platform/app.h"
#include "projects/app_data_folder.h"

namespace mervo {

inline constexpr std::string_view kProjectNameRequired = "Project name is required";

// The name trimmed of Unicode White_Space at both ends, with every character other than ASCII
// letters, digits, space, hyphen-minus and underscore replaced by one underscore. Fails with
// "Project name is required" when nothing is left after trimming. A safe name maps to itself.
Result<std::string> safe_project_name(std::string_view name);

// A document stored under a project's safe name in one folder of the app data folder (the
// projects folder, the project metadata folder).
struct DocumentFolder {
  std::string_view folder_name;
};
inline constexpr DocumentFolder kProjectDocuments{kProjectsFolder};

// Writes `content` as "<safe name>.json" in `where` (creating the folder) and gives its path.
Result<std::filesystem::path> save_document(const platform::App& app, DocumentFolder where,
                                            std::string_view name, std::string_view content);

// A file in a document folder that counts as a document: a regular file (links followed) whose
// extension is exactly "json" and whose name is valid Unicode.
struct ListedDocument {
  std::string stem;
  std::filesystem::path path;
};

// The documents of `folder` in the order the folder listing gives them. An error while listing
// ends the listing with the system error text.
Result<std::vector<ListedDocument>> list_documents(const std::filesystem::path& folder);

// The commands.
Result<std::string> save_project(platform::App& app, std::string name, std::string content);
Result<std::string> load_project(platform::App& app, std::string name);
Result<Null> delete_project(platform::App& app, std::string name);
Result<std::vector<std::string>> list_projects(platform::App& app);

}  // namespace mervo
