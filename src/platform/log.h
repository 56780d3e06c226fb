// The shell's diagnostics: the one way the shell writes a diagnostic line. Every line goes to
// standard error and to shell.log in the app data folder, the same text in both, so that a
// Windows build (a GUI program without a console) keeps them too.
//
// Lines written before the app data folder is known are kept (at most kPendingLogLines of them)
// and written to shell.log when it opens. The file is bounded: once a line would take it past
// kShellLogLimit bytes, it becomes shell.log.1 (replacing the one before) and a new shell.log
// starts. Lines from earlier runs stay until then, below a line that marks each start.
//
// A secret (the bridge key) must never reach either: callers never pass one, and every text
// handed to keep_out_of_log is replaced by "[hidden]" in every later line, as a second guard.
// Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

namespace mervo::platform {

inline constexpr std::string_view kShellLogName = "shell.log";
inline constexpr std::string_view kShellLogPreviousName = "shell.log.1";
inline constexpr std::uintmax_t kShellLogLimit = 1024 * 1024;
inline constexpr size_t kPendingLogLines = 1000;
inline constexpr std::string_view kHiddenText = "[hidden]";

// Writes from now on to `app_data_dir`/shell.log (appending; the folder must exist), first
// the kept lines. A later call moves the log to that folder. Fails when the file cannot be
// opened; the lines then keep going to standard error only.
Result<void> open_shell_log(const std::filesystem::path& app_data_dir);

// Writes one line (a trailing newline is added; one given is dropped).
void log_line(std::string_view line);

// log_line of a formatted text.
template <class... Args>
void log_format(fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...));
}

// Every later line has each occurrence of `secret` replaced by kHiddenText. Empty: ignored.
void keep_out_of_log(std::string secret);

}  // namespace mervo::platform
