// Child processes: start with arguments, working folder, environment and standard streams;
// forced end, wait, non-blocking wait; reading pipes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/conventions.h"
#include "platform/files.h"

namespace mervo::platform {

enum class StdioMode { null, inherit, pipe, file };

struct StdioSpec {
  StdioMode mode = StdioMode::null;
  std::shared_ptr<FileHandle> file;  // with StdioMode::file: the child writes into this handle

  static StdioSpec null() { return {}; }
  static StdioSpec inherit() { return {StdioMode::inherit, nullptr}; }
  static StdioSpec pipe() { return {StdioMode::pipe, nullptr}; }
  static StdioSpec to_file(std::shared_ptr<FileHandle> f) {
    return {StdioMode::file, std::move(f)};
  }
};

struct ProcessSpec {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program, each passed as one argument
  std::optional<std::filesystem::path> working_dir;
  // Set over the inherited environment, in order (a later entry wins).
  std::vector<std::pair<std::string, std::string>> env;
  StdioSpec stdin_spec = StdioSpec::null();
  StdioSpec stdout_spec = StdioSpec::inherit();
  StdioSpec stderr_spec = StdioSpec::inherit();
  // Windows: CREATE_NO_WINDOW. Nothing to do elsewhere.
  bool no_console_window = true;
  // The child ends when the shell dies, even when the shell is killed, and not before: the
  // thread that asks for it may end while the child runs on.
  bool end_with_parent = false;
};

struct ExitStatus {
  std::optional<int> code;    // normal exit
  std::optional<int> signal;  // ended by a signal (not on Windows)
  std::string signal_name;    // the signal's short name ("KILL"), when the system knows it
  bool success() const { return code && *code == 0; }
};

// "ExitStatus(1)" for an exit code, "signal: 9 (SIGKILL)" style text for a signal.
std::string describe(const ExitStatus& status);

enum class Pipe { out, err };

class Process {
 public:
  virtual ~Process() = default;
  virtual int64_t id() const = 0;
  // Forced end (SIGKILL / TerminateProcess). Succeeds when the process has already ended.
  virtual Result<void> kill() = 0;
  // Waits until the process has ended.
  virtual Result<ExitStatus> wait() = 0;
  // The exit status when the process has ended, nothing while it runs.
  virtual Result<std::optional<ExitStatus>> try_wait() = 0;
  // Reads what the child wrote to a piped stream; 0 bytes means end of stream. Blocks.
  virtual Result<size_t> read(Pipe which, std::span<char> buffer) = 0;
  // Reads both piped streams to their end at the same time (no deadlock when the child writes a
  // lot to both), then waits for the process.
  struct Output {
    ExitStatus status;
    std::string out;
    std::string err;
  };
  virtual Result<Output> communicate() = 0;
};

// Starts a process. Errors are the system error text.
Result<std::unique_ptr<Process>> spawn(const ProcessSpec& spec);

// Detached start of a helper program (file manager, opener): does not wait, no console.
Result<void> launch_detached(const std::filesystem::path& program,
                             const std::vector<std::string>& args);

}  // namespace mervo::platform
