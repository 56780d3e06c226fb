// Helpers shared by the tests: temporary folders and a fake application handle whose path
// service points into one, whose window thread is the test's own thread, and whose dialogs
// answer what the test says.
#pragma once

#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/app.h"

namespace mervo {

// Failure messages of the tests show an Error as its message.
inline std::ostream& operator<<(std::ostream& out, const Error& error) {
  return out << error.message;
}

}  // namespace mervo

namespace mervo::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The system errors this platform gives for a path whose folder is missing (ENOENT;
// ERROR_PATH_NOT_FOUND on Windows) and for a folder opened as a file (EISDIR;
// ERROR_ACCESS_DENIED on Windows), with the system's text.
Error missing_folder_error();
Error folder_as_file_error();

// Sets the time a file or a folder was last written (std::filesystem cannot set a folder's
// time with MinGW's library: it opens the folder as a file).
void set_modified_time(const std::filesystem::path& path, std::filesystem::file_time_type when);

// Whether this Windows program runs under Wine (never on Linux).
bool under_wine();

// Whether this system lets the tests make symbolic links (Wine makes none; Windows only with a
// privilege or in developer mode). Tried once.
bool can_make_links();

std::string read_file(const std::filesystem::path& path);
// Runs a program to its end and gives what it wrote to standard output ("" when it cannot start).
std::string command_output(const std::string& program, std::vector<std::string> args);
void write_file(const std::filesystem::path& path, std::string_view content);

// Sends the X window `window_id` one close request, as a window manager's close button does,
// and returns once the X server has taken it (build/tests/close_window). Gives the sender's
// error text when the request could not be sent.
Result<void> send_close_request(const std::string& window_id);

class FakeWindow : public platform::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  Result<void> navigate(const std::string& url) override;
  std::string current_url() const override;
  void close() override { closed = true; }
  void present() override { ++presented; }
  std::vector<std::string> navigations() const;
  bool closed = false;
  int presented = 0;

 private:
  std::string label_;
  mutable std::mutex mutex_;
  std::vector<std::string> navigations_;
};

class FakeApp : public platform::App {
 public:
  // app data folder: root/data/com.mervo.studio; resources: root/resources; downloads:
  // root/Downloads (created lazily by the code under test).
  explicit FakeApp(const std::filesystem::path& root);

  Result<std::filesystem::path> app_data_dir() const override;
  Result<std::filesystem::path> resource_dir() const override;
  Result<std::filesystem::path> known_downloads_dir() const override;
  std::shared_ptr<platform::Window> window(std::string_view label) override;
  Result<void> post_to_window_thread(std::function<void()> task) override;
  void emit(std::string_view event, std::string payload_json) override;
  void show_open_dialog(const platform::OpenDialogSpec& spec,
                        std::function<void(platform::DialogResult)> done) override;

  // Runs the tasks posted to the "window thread" so far (call from the test's thread).
  size_t run_posted_tasks();

  // Controls.
  std::filesystem::path root;
  std::optional<std::string> app_data_error;
  std::optional<std::string> resource_error;
  bool event_loop_ended = false;
  std::shared_ptr<FakeWindow> main_window = std::make_shared<FakeWindow>("main");
  bool has_main_window = true;
  // What the next dialogs answer, in order; a dialog with no prepared answer is cancelled.
  std::deque<platform::DialogResult> dialog_answers;
  // While set, dialogs stay open (as a user who has not chosen yet) until answer_open_dialogs.
  bool keep_dialogs_open = false;
  // Answers every dialog kept open, in the order they opened; gives how many there were.
  size_t answer_open_dialogs(const platform::DialogResult& answer);
  std::vector<platform::OpenDialogSpec> dialogs_shown;

  struct Event {
    std::string name;
    std::string payload;
  };
  std::vector<Event> events() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::deque<std::function<void()>> posted_;
  std::vector<std::function<void(platform::DialogResult)>> open_dialogs_;
};

}  // namespace mervo::testing
