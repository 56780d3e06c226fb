// Exports into the user's Downloads folder: whole files in one call, or streamed files written
// in chunks at any position. Existing files are never replaced: a taken name gets a counter,
// "clip (1).mp4".
//
// Exports stay inside the Downloads folder: a file name must be a plain name without folders,
// and a streamed export's path must name an existing regular file directly inside the Downloads
// folder (after resolving links).
//
// A streamed export writes only into the file that its start created. The shell keeps the open
// streams of this run: each file that start_export_stream created stays open under its resolved
// path until finish_export_stream flushes and closes it; chunks are written through that open
// file. A chunk or a finish for any other path is refused ("Export path \"...\" is not an open
// export stream"), and so is one whose path no longer
// leads to that same file with a single name (replaced, or linked from elsewhere), and a chunk
// that would start more than 1 GiB past the end of the file. At most kMaxOpenExportStreams
// streams stay open; starting one more closes the stream used least recently.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bridge/command_table.h"
#include "platform/app.h"
#include "platform/conventions.h"
#include "platform/files.h"

namespace mervo {

// The Downloads folder: the user's profile folder joined with "Downloads" when that is an
// existing folder (links followed), otherwise the system's known Downloads folder.
Result<std::filesystem::path> resolve_downloads_dir(const platform::App& app);

// Fails unless `filename` is a plain file name: no folder separators, not "." or "..", no NUL.
// The empty name is allowed (the export is then called "export (1)").
// Under Windows rules it must also be a name that Windows keeps as written, in the folder it is
// given: none of <>:"|?* (a ':' names an alternate data stream of another file, "C:x" a path on
// a drive), no control character, no trailing dot or space (Windows drops them, so that "..."
// is the folder itself), and no device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, also with
// superscript digits, CONIN$, CONOUT$), with or without an extension, in any case.
Result<void> check_export_file_name(std::string_view filename, platform::FileNameRules rules);
// The same under this platform's rules.
Result<void> check_export_file_name(std::string_view filename);

// The name tried for the n-th counter: "clip (1).mp4", "archive.tar (1).gz", ".env (1)",
// "clip (1)"; an empty stem becomes "export".
std::string numbered_export_name(std::string_view filename, uint32_t n);

// The first path in `folder` for `filename` at which nothing exists (a file, a folder, or a link
// of any kind counts as taken).
Result<std::filesystem::path> free_export_path(const std::filesystem::path& folder,
                                               std::string_view filename);

// The file that a streamed export's `path` names, resolved, when it is an existing regular file
// directly inside the Downloads folder.
Result<std::filesystem::path> resolve_export_file(const platform::App& app, std::string_view path);

// How far past the end of a stream's file a chunk may start.
inline constexpr uint64_t kMaxExportChunkGap = 1ull << 30;
inline constexpr size_t kMaxOpenExportStreams = 64;

// Whether a chunk of `size` bytes may be written at `position` into a stream's open file
// `stream_file`, whose path now leads to `at_path` (not following a link): the path must lead to
// that same file (device and file number), as a regular file, and the file must have no other
// name; a chunk that is not empty may start at most kMaxExportChunkGap past the end of the file.
// `path` is the page's text, for the messages:
//   "Export path \"...\" is no longer the file that its export stream created"
//   "Export chunk position N is more than 1 GiB past the end of the file (N bytes)"
Result<void> check_export_chunk(const platform::FileIdentity& stream_file,
                                const platform::FileIdentity& at_path, uint64_t position,
                                size_t size, std::string_view path);

// A whole export is written into a file that has no name yet in the Downloads folder (an
// unnamed file; where the folder's file system has none, the bytes are held in memory) and gets
// its free name only once every byte is on the disk: a failed, abandoned or interrupted export
// leaves nothing behind. The bytes that travel ahead of the call go into that file as they
// arrive; this makes the file for them.
Result<std::unique_ptr<platform::UnnamedFile>> unnamed_export_file(platform::App& app);

// The commands.
Result<std::string> save_export_to_downloads(platform::App& app, std::string filename, Bytes data);
Result<std::string> start_export_stream(platform::App& app, std::string filename);
Result<Null> write_export_stream_chunk(platform::App& app, std::string path, uint64_t position,
                                       Bytes data);
Result<std::string> finish_export_stream(platform::App& app, std::string path);

}  // namespace mervo
