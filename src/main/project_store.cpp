/*
 * Keeps projects as "<safe name>.json" files in a folder under the app data folder. Saving,
 * loading and deleting take the same path: safe_project_name turns the page's name into a file
 * name, document_path places it, and the file is then written, read or removed. Listing goes the
 * other way, from file names back to stems. Different names can share one file: "a/b" and "a_b"
 * both become "a_b".
 */
#include "main/project_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <system_error>

#include "main/app_data.h"
#include "main/error_text.h"
#include "main/json_reader.h"
#include "main/project_meta.h"
#include "platform/files.h"
#include "platform/read_file.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// ASCII only, so a kept value fits in one char. Dots and slashes are not kept, which stops a name
// from leaving its folder: "../x" becomes "___x".
bool is_kept(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '-' || c == '_';
}

// One Unicode scalar value of UTF-8 text; an ill-formed byte counts as one character of its own
// (it is never white space and never kept).
struct Scalar {
  char32_t value;
  bool valid;
};

std::vector<Scalar> decode_utf8(std::string_view text) {
  std::vector<Scalar> out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    size_t len = 0;
    char32_t value = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out.push_back({c, true});
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, value = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, value = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    size_t k = 1;
    for (; len > 0 && k < len && i + k < n; ++k) {
      const unsigned b = p[i + k];
      // Only the second byte has the narrowed range; it refuses overlong forms, surrogates and
      // values above U+10FFFF.
      if (b < (k == 1 ? lo : 0x80u) || b > (k == 1 ? hi : 0xBFu)) break;
      // Each following byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = U+00E9.
      value = (value << 6) | (b & 0x3F);
    }
    if (len > 0 && k == len) {
      out.push_back({value, true});
      i += len;
    } else {
      out.push_back({0xFFFD, false});
      // Advances by one byte even when more of the sequence fitted, so a cut-off E2 82 yields two
      // invalid entries, and later two underscores.
      ++i;
    }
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
  // "a.b.json" splits into "a.b" and "json". A name ending in a dot has an empty extension, which
  // differs from having none.
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// The name of `path` as UTF-8 text when it converts without loss.
std::optional<std::string> exact_file_name(const fs::path& path) {
  const fs::path name = path.filename();
  std::string text = path_to_text(name);
  // Bytes replaced by U+FFFD do not convert back to the same name, so such a file is reported as
  // having no exact name.
  if (path_from_text(text) != name) return std::nullopt;
  return text;
}

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// `safe` must come from safe_project_name: a separator in it would be read as a further folder.
fs::path document_path(const fs::path& app_data, DocumentFolder where, std::string_view safe) {
  return app_data / path_from_text(where.folder_name) /
         path_from_text(fmt::format("{}.json", safe));
}

// Removes one document file (or a link of that name); a missing one is no error. A folder of
// that name is no document and stays.
std::expected<void, std::string> remove_document(const fs::path& path) {
  std::error_code ec;
  // The status of the link itself is asked, so a link to a folder does not count as a folder and
  // is removed, leaving its target alone.
  if (fs::is_directory(fs::symlink_status(path, ec))) return {};
  // remove() answers false without an error when nothing was there, hence the separate look at
  // `ec`.
  if (fs::remove(path, ec) || !ec || ec == std::errc::no_such_file_or_directory) return {};
  return std::unexpected(system_error_text(ec));
}

}  // namespace

fs::path path_from_text(std::string_view text) {
  // char8_t makes the path read the text as UTF-8 whatever the system's narrow encoding is.
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::expected<std::string, std::string> safe_project_name(std::string_view name) {
  const auto scalars = decode_utf8(name);
  // The kept range is [first, last). "  My: film " loses its outer spaces and becomes "My_ film";
  // inner spaces stay.
  size_t first = 0, last = scalars.size();
  while (first < last && scalars[first].valid && is_white_space(scalars[first].value)) ++first;
  while (last > first && scalars[last - 1].valid && is_white_space(scalars[last - 1].value)) --last;
  if (first == last) return std::unexpected(std::string(kProjectNameRequired));
  std::string safe;
  safe.reserve(last - first);
  for (size_t i = first; i < last; ++i)
    safe.push_back(
        scalars[i].valid && is_kept(scalars[i].value) ? static_cast<char>(scalars[i].value) : '_');
  return safe;
}

std::expected<fs::path, std::string> save_document(const platform::App& app, DocumentFolder where,
                                                   std::string_view name,
                                                   std::string_view content) {
  auto safe = safe_project_name(name);
  if (!safe) return std::unexpected(safe.error());
  auto app_data = resolve_app_data_dir(app);
  if (!app_data) return std::unexpected(app_data.error());
  const fs::path path = document_path(*app_data, where, *safe);
  std::error_code ec;
  // The document's folder must exist before the file is written, as on the first save.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(system_error_text(ec));
  if (auto written = platform::write_file_atomically(path, as_bytes(content)); !written)
    return std::unexpected(written.error());
  return path;
}

std::expected<std::vector<ListedDocument>, std::string> list_documents(const fs::path& folder) {
  std::vector<ListedDocument> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(system_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    // Kept apart from `ec`, so one entry whose status cannot be read is skipped without failing
    // the listing.
    std::error_code status_ec;
    // status() follows links: a link to a regular file counts, a link to nowhere does not.
    if (!fs::is_regular_file(entry.status(status_ec)) || status_ec) continue;
    auto name = exact_file_name(entry.path());
    if (!name) continue;
    const NameParts parts = split_name(*name);
    // A missing extension also compares unequal, and case counts: "a.JSON" is left out.
    if (parts.extension != "json") continue;
    out.push_back({std::string(parts.stem), entry.path()});
  }
  // A failed increment leaves its error in `ec` and ends the loop; the names gathered so far are
  // then dropped rather than returned as a full list.
  if (ec) return std::unexpected(system_error_text(ec));
  return out;
}

std::expected<std::string, std::string> save_project(platform::App& app, std::string name,
                                                     std::string content) {
  auto path = save_document(app, kProjectDocuments, name, content);
  if (!path) return std::unexpected(path.error());
  return path_to_text(*path);
}

std::expected<std::string, std::string> load_project(platform::App& app, std::string name) {
  auto safe = safe_project_name(name);
  if (!safe) return std::unexpected(safe.error());
  auto app_data = resolve_app_data_dir(app);
  if (!app_data) return std::unexpected(app_data.error());
  auto content = platform::read_whole_file(document_path(*app_data, kProjectDocuments, *safe));
  if (!content) return std::unexpected(content.error());
  // The content goes back as text, so a file with ill-formed UTF-8 fails as a whole instead of
  // being repaired.
  if (!simdjson::validate_utf8(content->data(), content->size()))
    return std::unexpected(system_error_text(EILSEQ));
  return std::move(*content);
}

std::expected<Null, std::string> delete_project(platform::App& app, std::string name) {
  auto safe = safe_project_name(name);
  if (!safe) return std::unexpected(safe.error());
  auto app_data = resolve_app_data_dir(app);
  if (!app_data) return std::unexpected(app_data.error());
  if (auto r = remove_document(document_path(*app_data, kProjectDocuments, *safe)); !r)
    return std::unexpected(r.error());
  // Reached only once the project file is gone. If this removal fails, calling again works, since
  // the missing project file is no error.
  if (auto r = remove_document(document_path(*app_data, kProjectMetaDocuments, *safe)); !r)
    return std::unexpected(r.error());
  return Null{};
}

std::expected<std::vector<std::string>, std::string> list_projects(platform::App& app) {
  auto app_data = resolve_app_data_dir(app);
  if (!app_data) return std::unexpected(app_data.error());
  const fs::path folder = *app_data / path_from_text(kProjectDocuments.folder_name);
  std::error_code ec;
  // Creating the folder first makes a listing before the first save answer an empty list instead
  // of an error.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(system_error_text(ec));
  auto documents = list_documents(folder);
  if (!documents) return std::unexpected(documents.error());
  std::vector<std::string> names;
  names.reserve(documents->size());
  for (auto& d : *documents) names.push_back(std::move(d.stem));
  // std::string compares its bytes as unsigned values: UTF-8 byte order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace mervo
