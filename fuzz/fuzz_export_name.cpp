// Fuzz target: the export name rules. A file name that passes the check, and every numbered
// name made from it, names a file directly inside the Downloads folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "projects/exports.h"
#include "projects/project_store.h"

namespace {

const std::filesystem::path kDownloads = "/home/user/Downloads";

bool directly_inside(std::string_view name) {
  const std::filesystem::path path = kDownloads / mervo::path_from_text(name);
  return path.parent_path() == kDownloads && path.filename() == mervo::path_from_text(name) &&
         path.filename() != "." && path.filename() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  if (!mervo::check_export_file_name(name)) return 0;
  // The empty name is allowed; only its numbered names are ever used.
  if (!name.empty() && !directly_inside(name)) __builtin_trap();
  for (uint32_t n : {1u, 2u, 10u, 4294967295u}) {
    const std::string numbered = mervo::numbered_export_name(name, n);
    if (!mervo::check_export_file_name(numbered) || numbered.empty() || !directly_inside(numbered))
      __builtin_trap();
  }
  return 0;
}
