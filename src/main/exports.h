// Exports into the user's Downloads folder: whole files in one call, or streamed files written
// in chunks at any position. Existing files are never replaced: a taken name gets a counter,
// "clip (1).mp4".
//
// Exports stay inside the Downloads folder: a file name must be a plain name without folders,
// and a streamed export's path must name an existing regular file directly inside the Downloads
// folder (after resolving links). The shell keeps nothing between the calls of a stream.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "main/command_table.h"
#include "platform/app.h"

namespace mervo {

// The Downloads folder: the user's profile folder joined with "Downloads" when that is an
// existing folder (links followed), otherwise the system's known Downloads folder.
std::expected<std::filesystem::path, std::string> resolve_downloads_dir(const platform::App& app);

// Fails unless `filename` is a plain file name: no folder separators, not "." or "..", no NUL.
// The empty name is allowed (the export is then called "export (1)").
std::expected<void, std::string> check_export_file_name(std::string_view filename);

// The name tried for the n-th counter: "clip (1).mp4", "archive.tar (1).gz", ".env (1)",
// "clip (1)"; an empty stem becomes "export".
std::string numbered_export_name(std::string_view filename, uint32_t n);

// The first path in `folder` for `filename` at which nothing exists (a file, a folder, or a link
// of any kind counts as taken).
std::expected<std::filesystem::path, std::string> free_export_path(
    const std::filesystem::path& folder, std::string_view filename);

// The file that a streamed export's `path` names, resolved, when it is an existing regular file
// directly inside the Downloads folder.
std::expected<std::filesystem::path, std::string> resolve_export_file(const platform::App& app,
                                                                      std::string_view path);

// The commands.
std::expected<std::string, std::string> save_export_to_downloads(platform::App& app,
                                                                 std::string filename, Bytes data);
std::expected<std::string, std::string> start_export_stream(platform::App& app,
                                                            std::string filename);
std::expected<Null, std::string> write_export_stream_chunk(platform::App& app, std::string path,
                                                           uint64_t position, Bytes data);
std::expected<std::string, std::string> finish_export_stream(platform::App& app, std::string path);

}  // namespace mervo
