// The app data folder and the startup log server.log.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/app.h"
#include "platform/files.h"

namespace mervo {

inline constexpr std::string_view kServerLogName = "server.log";
inline constexpr std::string_view kProjectsFolder = "projects";

// The app data folder through the application's path service.
std::expected<std::filesystem::path, std::string> resolve_app_data_dir(const platform::App& app);

struct StartupLog {
  std::shared_ptr<platform::FileHandle> out;  // becomes the app server's standard output
  std::shared_ptr<platform::FileHandle> err;  // ... and its standard error (same file position)
};

// Creates or empties app data folder/server.log and opens a second handle to the same file.
std::expected<StartupLog, std::string> open_startup_log(const std::filesystem::path& app_data_dir);

// Appends "Studio server startup failed: {error}\n" to server.log. Never fails: what cannot be
// written goes to standard error instead.
void record_startup_failure(const platform::App& app, std::string_view startup_error);

// The command get_app_data_dir: creates the folder when missing and answers its absolute path.
std::expected<std::string, std::string> get_app_data_dir(platform::App& app);

}  // namespace mervo
