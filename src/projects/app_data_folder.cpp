/*
 * Asks the app for its data folder, creates it, then returns its path; an error at either step
 * ends the call.
 */
#include "projects/app_data_folder.h"

#include <filesystem>

#include "base/paths.h"
#include "platform/system_error.h"

namespace mervo {

Result<std::string> get_app_data_dir(platform::App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  // A folder that already exists leaves ec clear, so repeated calls succeed.
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(platform::os_error(ec));
  return path_to_text(*dir);
}

}  // namespace mervo
