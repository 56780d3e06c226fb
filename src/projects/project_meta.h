// Project metadata: a second opaque document per project, kept by the page, stored as
// "<safe project name>.json" in the project metadata folder of the app data folder and saved
// the same way as projects (old or new content, whole).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/app.h"
#include "projects/project_store.h"

namespace mervo {

inline constexpr DocumentFolder kProjectMetaDocuments{"project-meta"};

Result<std::string> save_project_meta(platform::App& app, std::string name, std::string content);

// The texts of all metadata files, in the order of the folder listing. Files that cannot be read
// or are not valid UTF-8 are left out.
Result<std::vector<std::string>> list_projects_meta(platform::App& app);

}  // namespace mervo
