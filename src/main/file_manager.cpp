#include "main/file_manager.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "main/error_text.h"
#include "main/exports.h"
#include "main/project_store.h"
#include "platform/file_manager.h"

namespace mervo {

namespace fs = std::filesystem;

std::expected<Null, std::string> reveal_in_explorer(std::string path_text) {
  // A NUL would cut the path short at the system's boundary.
  if (path_text.find('\0') != std::string::npos) return std::unexpected(system_error_text(EINVAL));
  // The empty text names nothing.
  if (path_text.empty()) return std::unexpected(system_error_text(ENOENT));
  std::error_code ec;
  // The file manager always gets an absolute path, never a value that starts with "-".
  fs::path path = fs::absolute(path_from_text(path_text), ec);
  if (ec) return std::unexpected(system_error_text(ec));
  path = path.lexically_normal();
  const auto status = fs::status(path, ec);
  if (ec) return std::unexpected(system_error_text(ec));
  if (!path.has_filename()) path = path.parent_path();  // "/a/b/" is the folder /a/b
  auto shown = fs::is_directory(status) ? platform::open_folder_in_file_manager(path)
                                        : platform::show_item_in_file_manager(path);
  if (!shown) return std::unexpected(shown.error());
  return Null{};
}

std::expected<Null, std::string> open_downloads_folder(platform::App& app) {
  auto folder = resolve_downloads_dir(app);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return std::unexpected(system_error_text(ec));
  fs::path absolute = fs::absolute(*folder, ec);
  if (ec) return std::unexpected(system_error_text(ec));
  if (auto shown = platform::open_folder_in_file_manager(absolute); !shown)
    return std::unexpected(shown.error());
  return Null{};
}

}  // namespace mervo
