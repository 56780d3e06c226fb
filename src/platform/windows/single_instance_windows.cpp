// The instance lock on Windows: a named mutex of the session ("Local\" with the identifier and
// a hash of the app data folder), which the system drops when its holder ends however it ends.
// The holder answers raise requests through a message-only window of its own thread, named
// like the mutex; a later launch finds it and sends it the registered raise message, which the
// holder answers (TRUE) once it has taken the request; the holder lets that message through the
// system's integrity filter, so that an elevated holder hears a normal launch. The later launch
// first lets the holder take the foreground, so that its window may come to the front.
#include <windows.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/log.h"
#include "platform/single_instance.h"
#include "platform/system_error.h"
#include "platform/thread.h"
#include "platform/windows/known_folders.h"
#include "platform/windows/message_window.h"
#include "platform/windows/windows_text.h"

namespace mervo::platform {
namespace {

namespace fs = std::filesystem;

constexpr wchar_t kAnswerClass[] = L"MervoStudioInstance";
constexpr wchar_t kRaiseMessageName[] = L"MervoStudioRaiseWindow";

UINT raise_message() {
  static const UINT message = RegisterWindowMessageW(kRaiseMessageName);
  return message;
}

// The lock's name for a folder: its last part (the identifier) and a hash of the whole, so that
// the same folder, however its letters are cased, gets the same name. FNV-1a over the
// upper-cased absolute path.
std::wstring lock_name(const fs::path& app_data_dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(app_data_dir, ec);
  if (ec) absolute = app_data_dir;
  std::wstring text = absolute.lexically_normal().wstring();
  while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
  CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
  uint64_t hash = 1469598103934665603ull;
  for (wchar_t c : text) {
    hash ^= static_cast<uint16_t>(c);
    hash *= 1099511628211ull;
  }
  std::wstring identifier = fs::path(text).filename().wstring();
  if (identifier.size() > 64) identifier.resize(64);
  return identifier + windows::wide(fmt::format("-instance-{:016x}", hash));
}

struct Answerer {
  std::function<void()> on_raise;
};

LRESULT CALLBACK answer_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(l);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  } else if (message == raise_message() && raise_message() != 0) {
    auto* answerer = reinterpret_cast<Answerer*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (answerer != nullptr && answerer->on_raise) answerer->on_raise();
    return TRUE;
  } else if (message == WM_CLOSE) {
    DestroyWindow(window);
    return 0;
  } else if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

class WindowsInstanceLock final : public InstanceLock {
 public:
  WindowsInstanceLock(windows::OwnedHandle mutex, std::wstring name)
      : mutex_(std::move(mutex)), name_(std::move(name)) {}

  ~WindowsInstanceLock() override {
    HWND window = nullptr;
    {
      std::lock_guard lock(state_);
      window = window_;
    }
    if (window != nullptr) PostMessageW(window, WM_CLOSE, 0, 0);
    if (thread_.joinable()) (void)thread_.join();
  }

  Result<void> answer_raise_requests(std::function<void()> on_raise) override {
    if (raise_message() == 0) return std::unexpected(windows::last_win32_error());
    answerer_.on_raise = std::move(on_raise);
    struct Started {
      std::mutex mutex;
      std::condition_variable ready;
      bool done = false;
      Result<void> result;
    };
    auto started = std::make_shared<Started>();
    auto thread = start_thread("instance", 0, [this, started] {
      HWND window = create_window();
      {
        std::lock_guard lock(started->mutex);
        if (window == nullptr) started->result = std::unexpected(windows::last_win32_error());
        started->done = true;
      }
      started->ready.notify_one();
      if (window == nullptr) return;
      {
        std::lock_guard lock(state_);
        window_ = window;
      }
      MSG message;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
      std::lock_guard lock(state_);
      window_ = nullptr;
    });
    if (!thread) return std::unexpected(thread.error());
    std::unique_lock lock(started->mutex);
    started->ready.wait(lock, [&] { return started->done; });
    if (!started->result) {
      lock.unlock();
      (void)thread->join();
      return started->result;
    }
    thread_ = std::move(*thread);
    return {};
  }

 private:
  HWND create_window() {
    auto window =
        windows::create_message_window(kAnswerClass, answer_proc, name_.c_str(), &answerer_);
    if (!window) return nullptr;
    // A holder that runs elevated (as administrator) would not receive the raise message from a
    // later launch at the user's normal integrity level: the system filters it out unless the
    // window lets it through.
    if (!ChangeWindowMessageFilterEx(*window, raise_message(), MSGFLT_ALLOW, nullptr))
      log_format("The raise message could not be let through to the instance window: {}",
                 windows::last_win32_error().message);
    return *window;
  }

  windows::OwnedHandle mutex_;
  std::wstring name_;
  Answerer answerer_;
  std::mutex state_;
  HWND window_ = nullptr;
  JoinableThread thread_;
};

}  // namespace

Result<fs::path> app_data_dir_for(std::string_view identifier) {
  auto roaming = windows::roaming_app_data_folder();
  if (!roaming) return std::unexpected(roaming.error());
  return *roaming / windows::wide(identifier);
}

Result<fs::path> web_view_data_dir_for(std::string_view identifier) {
  auto local = windows::local_app_data_folder();
  if (!local) return std::unexpected(local.error());
  return *local / windows::wide(identifier);
}

Result<std::unique_ptr<InstanceLock>> acquire_instance_lock(const fs::path& app_data_dir) {
  std::error_code ec;
  fs::create_directories(app_data_dir, ec);
  if (ec) return std::unexpected(os_error(ec));
  std::wstring name = lock_name(app_data_dir);
  windows::OwnedHandle mutex(CreateMutexW(nullptr, FALSE, (L"Local\\" + name).c_str()));
  if (!mutex.valid()) {
    // A mutex of that name that this user may not open belongs to someone else's instance.
    if (GetLastError() == ERROR_ACCESS_DENIED) return nullptr;
    return std::unexpected(windows::last_win32_error());
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) return nullptr;
  return std::make_unique<WindowsInstanceLock>(std::move(mutex), std::move(name));
}

Result<void> request_raise(const fs::path& app_data_dir, std::chrono::milliseconds timeout) {
  if (raise_message() == 0) return std::unexpected(windows::last_win32_error());
  const std::wstring name = lock_name(app_data_dir);
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (HWND holder = FindWindowExW(HWND_MESSAGE, nullptr, kAnswerClass, name.c_str())) {
      DWORD pid = 0;
      GetWindowThreadProcessId(holder, &pid);
      if (pid != 0) AllowSetForegroundWindow(pid);
      DWORD_PTR answer = 0;
      const UINT wait = static_cast<UINT>(std::max<int64_t>(left.count(), 1));
      if (SendMessageTimeoutW(holder, raise_message(), 0, 0, SMTO_ABORTIFHUNG, wait, &answer) &&
          answer == TRUE)
        return {};
    }
    if (std::chrono::steady_clock::now() >= give_up)
      return std::unexpected(Error(ErrorKind::timeout, os_error_code(std::errc::timed_out),
                                   "the running instance did not take the request in time"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace mervo::platform
