// Project metadata: a second opaque document per project, kept by the page, stored as
// "<safe project name>.json" in the project metadata folder of the app data folder and saved
// the same way as projects (old or new content, whole).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "main/project_store.h"
#include "platform/app.h"

namespace mervo {

inline constexpr DocumentFolder kProjectMetaDocuments{"project-meta"};

std::expected<std::string, std::string> save_project_meta(platform::App& app, std::string name,
                                                          std::string content);

// The texts of all metadata files, in the order of the folder listing. Files that cannot be read
// or are not valid UTF-8 are left out.
std::expected<std::vector<std::string>, std::string> list_projects_meta(platform::App& app);

}  // namespace mervo
