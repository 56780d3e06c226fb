// Crash reports: what a report holds and where reports go, written once for
// both back-ends.
//
// When the shell crashes, a watcher process started with it (the same
// executable, given kCrashWatcherArgument) writes the report into crashes/ in
// the app data folder: a text file <UTC time>-<pid>.txt (time, version, what
// ended the shell and where, the stack of every thread where the platform can
// read it, the last lines of shell.log) and on Windows a minidump beside it
// with the same name and ".dmp". Only the kMaxCrashReports newest reports are
// kept. The watcher names its report in crashes/last-crash; the next start
// writes one shell.log line that names it and removes that file. Nothing leaves
// the machine.
//
// The functions here decide and format; the platform's crash_watch.h does the
// rest.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mervo::platform {

inline constexpr std::string_view kCrashFolder = "crashes";
inline constexpr std::string_view kLastCrashFile = "last-crash";
inline constexpr std::string_view kCrashWatcherArgument = "--crash-watcher";
inline constexpr size_t kMaxCrashReports = 5;
inline constexpr size_t kCrashLogLines = 40;

// One frame of a thread's stack, as far as the symbols tell.
struct CrashFrame {
  uint64_t address = 0;
  std::string function;  // demangled; "" when unknown
  std::string file;      // "" when unknown
  int line = 0;
  std::string module;  // the executable or library file
};

struct CrashThread {
  int64_t id = 0;
  std::string name;
  bool crashed = false;
  std::vector<CrashFrame> frames;
  std::string error;  // why the stack could not be read, when it could not
};

struct CrashFacts {
  std::time_t time = 0;
  std::string version;
  int64_t pid = 0;
  // Linux: "SIGSEGV (11), code 1 (SEGV_MAPERR)"; Windows:
  // "EXCEPTION_ACCESS_VIOLATION (0xC0000005)".
  std::string cause;
  uint64_t address = 0;  // the faulting address (Linux: si_addr) or the exception address
  int64_t thread = 0;    // the thread that crashed
  std::vector<CrashThread> threads;
  std::string stacks_error;  // why no stack could be read at all, when none could
  std::string log_tail;      // the last lines of shell.log
};

// The report's file name without extension: "20261215-010203-12345".
std::string crash_report_stem(std::time_t time, int64_t pid);

// The text file's content.
std::string crash_report_text(const CrashFacts& facts);

// "SIGSEGV (11), code 1 (SEGV_MAPERR)": the signal's name, number and the
// meaning of its code.
std::string describe_signal(int signal, int code);

// The last `lines` lines of `text` (a last line without a newline counts).
std::string last_lines(std::string_view text, size_t lines);

// Of the files in the crash folder (names only), those to remove so that at
// most `keep` reports remain: reports are grouped by stem (".txt" and ".dmp"),
// the oldest stems (they sort by time) go first. Other files are never named.
std::vector<std::string> crash_files_to_remove(const std::vector<std::string>& names, size_t keep);

// The shell.log line of the next start: "The last run crashed; its report is
// <path>".
std::string last_crash_line(const std::filesystem::path& report);

// At a start: when crashes/last-crash names a report, logs last_crash_line and
// removes the file.
void announce_last_crash(const std::filesystem::path& app_data_dir);

// After a report is written: removes what crash_files_to_remove names, and
// names `report` in crashes/last-crash.
void keep_crash_reports(const std::filesystem::path& crash_dir, const std::string& report_name);

}  // namespace mervo::platform
