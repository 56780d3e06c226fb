/*
 * Saves, loads, lists and deletes text documents, one "json" file per project, in folders under
 * the app data folder. Commands that take a name first reduce it to its safe form and build the
 * file path from that, so saving, loading and deleting agree on the file. Project metadata goes
 * through the same save and listing helpers, with another folder. Failures come back as values,
 * and a step that fails ends the command before the next one runs.
 */
#include "projects/project_store.h"
#include "base/error.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <system_error>

#include "base/paths.h"
#include "base/text.h"
#include "bridge/json_reader.h"
#include "platform/files.h"
#include "platform/read_file.h"
#include "platform/system_error.h"
#include "projects/project_meta.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;

bool is_kept(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '-' || c == '_';
}

// The text's Unicode scalar values; an ill-formed byte counts as one character of its own (it is
// never white space and never kept).
std::vector<Utf8Scalar> scalars_of(std::string_view text) {
  std::vector<Utf8Scalar> out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Utf8Scalar scalar = decode_utf8_at(text, i);
    out.push_back(scalar);
    // Going on one byte after an ill-formed one lets decoding resume right there: "a", 0xFF, "b"
    // gives three entries, and "b" is not lost.
    i += scalar.valid ? scalar.length : 1;
  }
  return out;
}

// The stem and the extension of a file name: split at the last dot, where a leading dot does not
// count (".json" is all stem).
struct NameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;
};

NameParts split_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  // "a.b.json" gives the stem "a.b" and the extension "json". "a." has an empty extension, which
  // is not the same as having none.
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// The name of `path` as UTF-8 text when it converts without loss.
std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

fs::path document_path(const fs::path& app_data, DocumentFolder where, std::string_view safe) {
  return app_data / path_from_text(where.folder_name) /
         path_from_text(fmt::format("{}.json", safe));
}

// Removes one document file (or a link of that name); a missing one is no error. A folder of
// that name is no document and stays.
Result<void> remove_document(const fs::path& path) {
  std::error_code ec;
  // symlink_status() does not follow links, so a link to a folder is no folder here: the link
  // itself is removed and its target stays.
  if (fs::is_directory(fs::symlink_status(path, ec))) return {};
  // remove() returns false with ec clear when there was nothing to remove, so only false together
  // with a set ec can be a failure.
  if (fs::remove(path, ec) || !ec || ec == std::errc::no_such_file_or_directory) return {};
  return std::unexpected(platform::os_error(ec));
}

}  // namespace

Result<std::string> safe_project_name(std::string_view name) {
  // Working on whole characters rather than bytes lets trimming drop white space of several bytes,
  // and makes one replaced character one underscore.
  const auto scalars = scalars_of(name);
  size_t first = 0, last = scalars.size();
  while (first < last && scalars[first].valid && is_white_space(scalars[first].value)) ++first;
  while (last > first && scalars[last - 1].valid && is_white_space(scalars[last - 1].value)) --last;
  if (first == last) return std::unexpected(std::string(kProjectNameRequired));
  std::string safe;
  safe.reserve(last - first);
  // " Plan é/1 " becomes "Plan __1": the outer spaces are trimmed, the inner one is kept, and "é"
  // and "/" give one underscore each. As neither dots nor separators survive, the result is a
  // single name inside its folder. The cast loses nothing because kept characters are ASCII.
  for (size_t i = first; i < last; ++i)
    safe.push_back(
        scalars[i].valid && is_kept(scalars[i].value) ? static_cast<char>(scalars[i].value) : '_');
  return safe;
}

Result<fs::path> save_document(const platform::App& app, DocumentFolder where,
                               std::string_view name, std::string_view content) {
  auto safe = safe_project_name(name);
  // A refused name ends here, before any folder is created.
  if (!safe) return std::unexpected(safe.error());
  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  const fs::path path = document_path(*app_data, where, *safe);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(platform::os_error(ec));
  if (auto written = platform::write_file_atomically(path, as_bytes(content)); !written)
    return std::unexpected(written.error());
  return path;
}

Result<std::vector<ListedDocument>> list_documents(const fs::path& folder) {
  std::vector<ListedDocument> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(platform::os_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    // Kept apart from ec, which belongs to the walk through the folder: one entry whose status
    // cannot be read is skipped and does not end the listing.
    std::error_code status_ec;
    // status() follows links: a link to a regular file counts, a link to nowhere does not.
    if (!fs::is_regular_file(entry.status(status_ec)) || status_ec) continue;
    auto name = exact_path_text(entry.path().filename());
    if (!name) continue;
    const NameParts parts = split_name(*name);
    // The comparison is exact, so "a.JSON" is left out, and so is ".json", which has no extension
    // by the rule of split_name.
    if (parts.extension != "json") continue;
    out.push_back({std::string(parts.stem), entry.path()});
  }
  // A failed increment may also leave the iterator at its end, where the loop stops without the
  // break; testing here keeps a partial listing from passing as a complete one.
  if (ec) return std::unexpected(platform::os_error(ec));
  return out;
}

Result<std::string> save_project(platform::App& app, std::string name, std::string content) {
  auto path = save_document(app, kProjectDocuments, name, content);
  if (!path) return std::unexpected(path.error());
  return path_to_text(*path);
}

Result<std::string> load_project(platform::App& app, std::string name) {
  auto safe = safe_project_name(name);
  if (!safe) return std::unexpected(safe.error());
  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  auto content = platform::read_whole_file(document_path(*app_data, kProjectDocuments, *safe));
  if (!content) return std::unexpected(content.error());
  // Text that is not UTF-8 fails the whole load, whereas the metadata listing just leaves such a
  // file out.
  if (!simdjson::validate_utf8(content->data(), content->size()))
    return std::unexpected(platform::os_error(std::errc::illegal_byte_sequence));
  return std::move(*content);
}

Result<Null> delete_project(platform::App& app, std::string name) {
  auto safe = safe_project_name(name);
  if (!safe) return std::unexpected(safe.error());
  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  // The project goes first, so a failure here leaves its metadata in place. A missing file counts
  // as removed, so a repeated delete succeeds and, after a failure at the second file, gets as far
  // as that file again.
  if (auto r = remove_document(document_path(*app_data, kProjectDocuments, *safe)); !r)
    return std::unexpected(r.error());
  if (auto r = remove_document(document_path(*app_data, kProjectMetaDocuments, *safe)); !r)
    return std::unexpected(r.error());
  return Null{};
}

Result<std::vector<std::string>> list_projects(platform::App& app) {
  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  const fs::path folder = *app_data / path_from_text(kProjectDocuments.folder_name);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(platform::os_error(ec));
  auto documents = list_documents(folder);
  if (!documents) return std::unexpected(documents.error());
  // The names are file stems, not the names once typed: a project saved as "A/B" is listed as
  // "A_B", which leads back to the same file.
  std::vector<std::string> names;
  names.reserve(documents->size());
  for (auto& d : *documents) names.push_back(std::move(d.stem));
  // std::string compares its bytes as unsigned values: UTF-8 byte order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace mervo
