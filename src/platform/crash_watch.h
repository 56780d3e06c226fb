// Watching the shell for crashes (see crash_report.h for what a report holds).
//
// The shell starts a watcher (this same executable, run with
// kCrashWatcherArgument) and keeps a channel to it. On a crash, a small handler
// in the shell tells the watcher what happened and waits; the watcher, a
// healthy process, reads the shell's threads from outside (Linux: it attaches
// with ptrace and unwinds every thread with elfutils' libdw, symbols from the
// build's debugging information; Windows: MiniDumpWriteDump), writes the
// report, and lets the shell end as it would have without the handler. A heap
// the crash corrupted therefore costs nothing: the handler allocates nothing
// and calls only what is safe in a signal handler (Linux) or an exception
// filter (Windows). When the shell ends normally its end of the channel closes
// and the watcher ends without a report.
#pragma once

#include <filesystem>
#include <optional>

#include "base/error.h"

namespace mervo::platform {

// In the shell, once the app data folder is known: starts the watcher and
// installs the crash handlers. Reports go to app_data_dir/crashes. Fails (and
// nothing is installed) when the watcher cannot start.
Result<void> start_crash_watch(const std::filesystem::path& app_data_dir);

// The first thing main does: when the arguments are a watcher's, runs the
// watcher to its end and gives its exit status; otherwise nothing.
std::optional<int> run_crash_watcher(int argc, char** argv);

// For every thread the shell starts itself (Linux): a signal stack of its own,
// so that the crash handler runs even when the thread's stack overflowed. Lives
// as long as the thread.
class CrashSignalStack {
 public:
  CrashSignalStack();
  ~CrashSignalStack();
  CrashSignalStack(const CrashSignalStack&) = delete;
  CrashSignalStack& operator=(const CrashSignalStack&) = delete;

 private:
  void* memory_ = nullptr;
};

}  // namespace mervo::platform
