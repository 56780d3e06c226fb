/*
 * Finds the app data folder and manages server.log in it. open_startup_log empties the log and
 * hands out two handles to it, while record_startup_failure adds a line at its end, falling back
 * to standard error at each step that fails. Only get_app_data_dir creates the folder.
 */
#include "main/app_data.h"

#include <fmt/format.h>

#include <cstdio>

#include "main/error_text.h"

namespace mervo {

std::expected<std::filesystem::path, std::string> resolve_app_data_dir(const platform::App& app) {
  return app.app_data_dir();
}

std::expected<StartupLog, std::string> open_startup_log(const std::filesystem::path& app_data_dir) {
  auto out = platform::open_file(app_data_dir / kServerLogName, platform::OpenMode::truncate);
  if (!out) return std::unexpected(out.error());
  // The duplicate shares the file position, so output written through one handle lands after that
  // of the other instead of over it.
  auto err = (*out)->duplicate();
  if (!err) return std::unexpected(err.error());
  return StartupLog{*out, *err};
}

void record_startup_failure(const platform::App& app, std::string_view startup_error) {
  const std::string message = fmt::format("Studio server startup failed: {}", startup_error);
  auto dir = resolve_app_data_dir(app);
  if (!dir) {
    fmt::print(stderr, "{}; failed to resolve app data folder: {}\n", message, dir.error());
    return;
  }
  // Append mode keeps what the log already holds.
  auto file = platform::open_file(*dir / kServerLogName, platform::OpenMode::append);
  if (!file) {
    fmt::print(stderr, "{}; failed to open server.log: {}\n", message, file.error());
    return;
  }
  const std::string line = message + "\n";
  auto written =
      (*file)->write_all(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
  if (!written)
    fmt::print(stderr, "Failed to write Studio startup error to server.log: {}\n", written.error());
}

std::expected<std::string, std::string> get_app_data_dir(platform::App& app) {
  auto dir = resolve_app_data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  // A folder that already exists is no error here, so repeated calls succeed.
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(system_error_text(ec));
  return path_to_text(*dir);
}

}  // namespace mervo
