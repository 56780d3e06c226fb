/*
 * Opens server.log for the app server's output and adds the shell's own lines to it. Both line
 * writers open the file again in append mode for each line and pass outside text through
 * server_log_text, so one note stays one line. Neither returns an error: a failure goes to the
 * platform log and the caller carries on.
 */
#include "server/server_log.h"
#include "base/error.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/paths.h"
#include "base/text.h"
#include "platform/log.h"
#include "platform/system_error.h"

namespace mervo {

Result<StartupLog> open_startup_log(const std::filesystem::path& app_data_dir,
                                    StartupLogStart start) {
  auto out = platform::open_file(app_data_dir / kServerLogName, start == StartupLogStart::empty
                                                                    ? platform::OpenMode::truncate
                                                                    : platform::OpenMode::append);
  if (!out) return std::unexpected(out.error());
  // A duplicate shares the file position, so standard output and standard error follow each other;
  // two separate truncating opens would each start at 0 and overwrite one another.
  auto err = (*out)->duplicate();
  if (!err) return std::unexpected(err.error());
  return StartupLog{*out, *err};
}

std::string server_log_text(std::string_view text) {
  // Repairing the UTF-8 first lets the tests below trust that a lead byte has all its continuation
  // bytes.
  const std::string valid = to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    // Past the end the neighbours read as 0, which lies in none of the ranges tested.
    const auto next = i + 1 < valid.size() ? static_cast<unsigned char>(valid[i + 1]) : 0;
    const auto third = i + 2 < valid.size() ? static_cast<unsigned char>(valid[i + 2]) : 0;
    if (c < 0x20 || c == 0x7F) {
      out.push_back(' ');
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080 to U+009F
      out.push_back(' ');
      // U+0085 is C2 85: one space is written, and this step plus the loop's own passes both
      // bytes.
      i += 1;
    } else if (c == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)) {  // U+2028, U+2029
      out.push_back(' ');
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void append_to_server_log(const platform::App& app, std::string_view line) {
  auto dir = app.app_data_dir();
  if (!dir) {
    platform::log_format("Failed to write to server.log: {}", dir.error());
    return;
  }
  auto file = platform::open_file(*dir / kServerLogName, platform::OpenMode::append);
  if (!file) {
    platform::log_format("Failed to write to server.log: {}", file.error());
    return;
  }
  // The line feed is added after the cleaning, which would turn it into a space.
  const std::string text = server_log_text(line) + "\n";
  auto written =
      (*file)->write_all(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!written) platform::log_format("Failed to write to server.log: {}", written.error());
}

void record_startup_failure(const platform::App& app, std::string_view startup_error) {
  // Built before anything can fail, so the two early exits below can still report the startup
  // error.
  const std::string message =
      fmt::format("Studio server startup failed: {}", server_log_text(startup_error));
  auto dir = app.app_data_dir();
  if (!dir) {
    platform::log_format("{}; failed to resolve app data folder: {}", message, dir.error());
    return;
  }
  auto file = platform::open_file(*dir / kServerLogName, platform::OpenMode::append);
  if (!file) {
    platform::log_format("{}; failed to open server.log: {}", message, file.error());
    return;
  }
  const std::string line = message + "\n";
  auto written =
      (*file)->write_all(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
  if (!written)
    platform::log_format("Failed to write Studio startup error to server.log: {}", written.error());
}

}  // namespace mervo
