/*
 * Writes each line to standard error and to a size-bounded file through one process-wide state
 * object. Lines that arrive before the file is opened wait in memory, already masked, and follow
 * the start marker into the file. One mutex guards that state: the public functions take it, and
 * the helpers they call must not lock it again.
 */
#include "platform/log.h"

#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

namespace mervo::platform {
namespace {

struct ShellLog {
  std::mutex mutex;
  std::filesystem::path path;  // empty until opened
  std::ofstream file;
  std::uintmax_t size = 0;
  std::deque<std::string> pending;
  std::vector<std::string> secrets;
};

ShellLog& shell_log() {
  // Never destroyed: threads may still log while the process exits.
  static auto* log = new ShellLog;
  return *log;
}

std::string hide_secrets(std::string line, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // The search resumes after the inserted text, so a secret contained in the marker, such as
    // "hidden", cannot match its own replacement forever. An empty secret would match everywhere,
    // which is why keep_out_of_log drops it.
    for (size_t at = line.find(secret); at != std::string::npos;
         at = line.find(secret, at + kHiddenText.size()))
      line.replace(at, secret.size(), kHiddenText);
  }
  return line;
}

// Under the mutex: the file's size stays within the limit (a single line longer than the limit
// still goes into a file of its own).
void write_to_file(ShellLog& log, const std::string& text) {
  if (!log.file.is_open()) return;
  // With 1,048,570 bytes written, a 6-byte text still fits and a 7-byte one starts a new file.
  if (log.size > 0 && log.size + text.size() > kShellLogLimit) {
    log.file.close();
    std::error_code ec;
    auto previous = log.path.parent_path() / kShellLogPreviousName;
    std::filesystem::remove(previous, ec);
    std::filesystem::rename(log.path, previous, ec);
    // After a failed rename the old file is still at this path, so it is appended to and its real
    // size read back.
    log.file.open(log.path, std::ios::binary | (ec ? std::ios::app : std::ios::trunc));
    log.size = ec ? std::filesystem::file_size(log.path, ec) : 0;
    if (ec) log.size = 0;
    if (!log.file.is_open()) return;
  }
  log.file.write(text.data(), static_cast<std::streamsize>(text.size()));
  log.file.flush();
  log.size += text.size();
}

// Under the mutex (gmtime's buffer is shared).
std::string start_line() {
  std::time_t now = std::time(nullptr);
  char when[32] = "?";
  if (const std::tm* utc = std::gmtime(&now))
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", utc);
  return fmt::format("--- Mervo Studio started {} UTC ---\n", when);
}

}  // namespace

Result<void> open_shell_log(const std::filesystem::path& app_data_dir) {
  ShellLog& log = shell_log();
  std::lock_guard lock(log.mutex);
  auto path = app_data_dir / kShellLogName;
  // Opened in a local first, so a failure leaves the current file, path and kept lines as they
  // are.
  std::ofstream file(path, std::ios::binary | std::ios::app);
  if (!file.is_open()) return std::unexpected(fmt::format("Could not open {}", path.string()));
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  log.file = std::move(file);
  log.path = std::move(path);
  log.size = ec ? 0 : size;
  write_to_file(log, start_line());
  for (const auto& text : log.pending) write_to_file(log, text);
  log.pending.clear();
  return {};
}

void log_line(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  ShellLog& log = shell_log();
  std::lock_guard lock(log.mutex);
  std::string text = hide_secrets(std::string(line), log.secrets);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  // The path tells whether opening ever succeeded; the file alone cannot, since it may be closed
  // after a failed reopening.
  if (log.path.empty()) {
    if (log.pending.size() == kPendingLogLines) log.pending.pop_front();
    log.pending.push_back(std::move(text));
    return;
  }
  write_to_file(log, text);
}

void keep_out_of_log(std::string secret) {
  if (secret.empty()) return;
  ShellLog& log = shell_log();
  std::lock_guard lock(log.mutex);
  log.secrets.push_back(std::move(secret));
}

}  // namespace mervo::platform
