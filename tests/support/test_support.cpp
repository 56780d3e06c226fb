#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#endif
#include "base/error.h"

#include "bridge/permissions.h"
#include "platform/process.h"
#include "platform/system_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace mervo::testing {

TempDir::TempDir() {
  // A new folder of a random name, readable by its owner only (as mkdtemp makes it).
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Each draw gives 32 bits, so two of them fill the 64-bit name, printed as 16 hex digits.
    const uint64_t name = (uint64_t{random()} << 32) | random();
    std::filesystem::path candidate = base / fmt::format("mervo-test-{:016x}", name);
    std::error_code ec;
    // Gives false without an error when the folder already exists, so a folder made by another
    // process is not taken over; the loop draws a new name instead.
    if (std::filesystem::create_directory(candidate, ec)) {
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, ec);
      path_ = std::move(candidate);
      return;
    }
  }
  std::abort();
}

TempDir::~TempDir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Give back write permission that a test may have taken away, then remove everything, the
  // deepest first. One by one, not with remove_all: on Windows a file that the shell still holds
  // open (an export stream) stays listed after its removal, and remove_all of MinGW's library
  // never ends on such a folder; here it is left behind.
  std::vector<fs::path> entries;
  // The iterator opens a subfolder only when it is advanced past it, so permissions restored in
  // the loop body come in time for the descent. An error ends the walk without throwing.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    entries.push_back(it->path());
    std::error_code type_ec;
    // is_directory follows links; the second check keeps a link from changing the permissions of
    // its target, which may lie outside this folder.
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, type_ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  // The walk lists a folder before its contents, so the reverse order empties it first: a, a/b,
  // a/b/c are removed as a/b/c, a/b, a.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) fs::remove(*it, ec);
  fs::remove(path_, ec);
}

namespace {

// The system error of this platform's own code for a condition: `win32` on Windows, `posix`
// elsewhere.
Error system_error_of(int win32, int posix) {
#ifdef _WIN32
  const int code = win32;
  (void)posix;
#else
  const int code = posix;
  (void)win32;
#endif
  return platform::os_error(std::error_code(code, std::system_category()));
}

}  // namespace

Error missing_folder_error() {
  return system_error_of(3 /* ERROR_PATH_NOT_FOUND */, ENOENT);
}

Error folder_as_file_error() {
  return system_error_of(5 /* ERROR_ACCESS_DENIED */, EISDIR);
}

void set_modified_time(const std::filesystem::path& path, std::filesystem::file_time_type when) {
#ifdef _WIN32
  // 100 ns steps since 1601 (FILETIME) from the system clock's time.
  const auto since_1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::file_clock::to_sys(when).time_since_epoch());
  // One second after 1970 is 1000000000 ns, which gives 10000000 steps before the distance from
  // 1601 to 1970 is added.
  const uint64_t ticks = static_cast<uint64_t>(since_1970.count() / 100) + 116444736000000000ull;
  FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS; without it this would work
  // for files alone.
  HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const bool set = h != INVALID_HANDLE_VALUE && SetFileTime(h, nullptr, nullptr, &time);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!set) std::abort();
#else
  std::filesystem::last_write_time(path, when);
#endif
}

bool under_wine() {
#ifdef _WIN32
  // Wine's ntdll exports wine_get_version.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

bool can_make_links() {
  // The static's initializer runs once, even with several threads calling. The link's target is
  // never created, since a symbolic link may point at nothing.
  static const bool can = [] {
    TempDir tmp;
    std::error_code ec;
    std::filesystem::create_symlink(tmp.path() / "target", tmp.path() / "link", ec);
    return !ec;
  }();
  return can;
}

std::string command_output(const std::string& program, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.stdout_spec = platform::StdioSpec::pipe();
  // Standard error is captured but dropped, and the exit status is not looked at: a program that
  // fails still gives what it printed before.
  spec.stderr_spec = platform::StdioSpec::pipe();
  auto process = platform::spawn(spec);
  if (!process) return "";
  auto output = (*process)->communicate();
  return output ? output->out : "";
}

Result<void> send_close_request(const std::string& window_id) {
  platform::ProcessSpec spec;
  spec.program = MERVO_CLOSE_WINDOW_EXE;
  spec.args = {window_id};
  spec.stderr_spec = platform::StdioSpec::pipe();
  auto sender = platform::spawn(spec);
  if (!sender) return std::unexpected(sender.error());
  auto sent = (*sender)->communicate();
  if (!sent) return std::unexpected(sent.error());
  // A sender that started can still fail. Its own error text is preferred, and the description of
  // its exit status stands in when it wrote none.
  if (!sent->status.success())
    return std::unexpected(sent->err.empty() ? platform::describe(sent->status) : sent->err);
  return {};
}

std::string read_file(const std::filesystem::path& path) {
  // A file that cannot be opened reads as "", the same as an empty one; a test that must tell them
  // apart has to check that the file exists.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

Result<void> FakeWindow::navigate(const std::string& url) {
  std::lock_guard lock(mutex_);
  navigations_.push_back(url);
  return {};
}

std::string FakeWindow::current_url() const {
  std::lock_guard lock(mutex_);
  return navigations_.empty() ? "about:blank" : navigations_.back();
}

std::vector<std::string> FakeWindow::navigations() const {
  std::lock_guard lock(mutex_);
  return navigations_;
}

FakeApp::FakeApp(const std::filesystem::path& r) : root(r) {
  // The app server of this shell listens on 43175.
  manage(std::make_shared<AppServerOrigin>(AppServerOrigin{43175}));
}

Result<std::filesystem::path> FakeApp::app_data_dir() const {
  if (app_data_error) return std::unexpected(*app_data_error);
  return root / "data" / "com.mervo.studio";
}

Result<std::filesystem::path> FakeApp::resource_dir() const {
  if (resource_error) return std::unexpected(*resource_error);
  return root / "resources";
}

Result<std::filesystem::path> FakeApp::known_downloads_dir() const {
  return root / "xdg-downloads";
}

std::shared_ptr<platform::Window> FakeApp::window(std::string_view label) {
  if (has_main_window && label == "main") return main_window;
  return nullptr;
}

Result<void> FakeApp::post_to_window_thread(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (event_loop_ended) return std::unexpected("the event loop has ended");
  posted_.push_back(std::move(task));
  return {};
}

size_t FakeApp::run_posted_tasks() {
  size_t ran = 0;
  // Takes one task at a time and runs it without the lock, so a task may post another. That one
  // runs in the same call and is counted too: one task that posts one more gives 2.
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return ran;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task();
    ++ran;
  }
}

void FakeApp::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  events_.push_back(Event{std::string(event), std::move(payload_json)});
}

std::vector<FakeApp::Event> FakeApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void FakeApp::show_open_dialog(const platform::OpenDialogSpec& spec,
                               std::function<void(platform::DialogResult)> done) {
  platform::DialogResult answer;
  {
    std::lock_guard lock(mutex_);
    dialogs_shown.push_back(spec);
    // A dialog kept open returns here before the prepared answers are touched, so they stay queued
    // for later dialogs.
    if (keep_dialogs_open) {
      open_dialogs_.push_back(std::move(done));
      return;
    }
    if (!dialog_answers.empty()) {
      answer = std::move(dialog_answers.front());
      dialog_answers.pop_front();
    }
  }
  // The callback runs on the caller's thread before show_open_dialog returns, so the caller must
  // be ready for its answer by then.
  done(std::move(answer));
}

}  // namespace mervo::testing

namespace mervo::testing {

size_t FakeApp::answer_open_dialogs(const platform::DialogResult& answer) {
  std::vector<std::function<void(platform::DialogResult)>> open;
  {
    std::lock_guard lock(mutex_);
    // Emptying the list under the lock lets a callback open a new dialog. If that one is kept
    // open, it waits for the next call and is not in the count returned here.
    open.swap(open_dialogs_);
  }
  for (auto& done : open) done(answer);
  return open.size();
}

}  // namespace mervo::testing
