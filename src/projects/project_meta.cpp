/*
 * Saves one metadata text per project and reads all of them back, using the document helpers that
 * projects use. A save answers with the path of the written file; a listing finds the documents of
 * the folder and then reads them one by one.
 */
#include "projects/project_meta.h"
#include "base/error.h"

#include "base/paths.h"
#include "bridge/json_reader.h"
#include "platform/read_file.h"
#include "platform/system_error.h"

namespace mervo {

Result<std::string> save_project_meta(platform::App& app, std::string name, std::string content) {
  auto path = save_document(app, kProjectMetaDocuments, name, content);
  if (!path) return std::unexpected(path.error());
  return path_to_text(*path);
}

Result<std::vector<std::string>> list_projects_meta(platform::App& app) {
  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  const auto folder = *app_data / path_from_text(kProjectMetaDocuments.folder_name);
  std::error_code ec;
  // On a first run there is no folder yet; creating it makes the answer an empty list instead of
  // an error.
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(platform::os_error(ec));
  auto documents = list_documents(folder);
  if (!documents) return std::unexpected(documents.error());
  std::vector<std::string> texts;
  for (const auto& d : *documents) {
    auto text = platform::read_whole_file(d.path);
    // A file that vanishes between listing and reading is skipped too.
    if (!text || !simdjson::validate_utf8(text->data(), text->size())) continue;
    texts.push_back(std::move(*text));
  }
  return texts;
}

}  // namespace mervo
