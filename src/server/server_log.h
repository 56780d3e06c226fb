// The startup log server.log in the app data folder: the app server's output and the shell's
// notes about it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/app.h"
#include "platform/files.h"

namespace mervo {

inline constexpr std::string_view kServerLogName = "server.log";

struct StartupLog {
  std::shared_ptr<platform::FileHandle> out;  // becomes the app server's standard output
  std::shared_ptr<platform::FileHandle> err;  // ... and its standard error (same file position)
};

enum class StartupLogStart {
  empty,   // a new run: server.log is created or emptied
  append,  // the app server started again in the same run: its output follows what is there
};

// Opens app data folder/server.log (created when missing; emptied or appended to as `start`
// says) and a second handle to the same open file.
Result<StartupLog> open_startup_log(const std::filesystem::path& app_data_dir,
                                    StartupLogStart start = StartupLogStart::empty);

// A text the shell writes into server.log, made safe to stay one line: C0 controls, DEL, the C1
// controls (U+0080 to U+009F, U+0085 NEXT LINE among them), U+2028 LINE SEPARATOR and U+2029
// PARAGRAPH SEPARATOR each become one space, as the reference app server blanks them in its
// own lines; ill-formed UTF-8 becomes U+FFFD.
std::string server_log_text(std::string_view text);

// Appends "Studio server startup failed: {error}\n" to server.log, the error made safe by
// server_log_text. Never fails: what cannot be written goes to standard error instead.
void record_startup_failure(const platform::App& app, std::string_view startup_error);

// Appends "{line}\n" to server.log, the line made safe by server_log_text; reports a failure on
// standard error as "Failed to write to server.log: {}\n". Used for the shell's own notes about
// the app server (its restarts).
void append_to_server_log(const platform::App& app, std::string_view line);

}  // namespace mervo
