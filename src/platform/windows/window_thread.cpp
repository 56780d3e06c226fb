#include "platform/windows/window_thread.h"

#include <windows.h>

#include <deque>
#include <mutex>

#include "platform/windows/windows_text.h"

namespace mervo::platform::windows {
namespace {

constexpr UINT kRunTasks = WM_APP + 1;
constexpr wchar_t kClassName[] = L"MervoStudioWindowThread";

struct Queue {
  std::mutex mutex;
  HWND window = nullptr;
  std::deque<std::function<void()>> tasks;
};

Queue& queue() {
  static Queue q;
  return q;
}

void run_queued() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(queue().mutex);
      if (queue().tasks.empty() || queue().window == nullptr) return;
      task = std::move(queue().tasks.front());
      queue().tasks.pop_front();
    }
    task();
  }
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == kRunTasks) {
    run_queued();
    return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

}  // namespace

Result<void> attach_window_thread() {
  static const ATOM atom = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClassName;
    return RegisterClassExW(&wc);
  }();
  if (atom == 0) return std::unexpected(last_win32_error());
  {
    std::lock_guard lock(queue().mutex);
    if (queue().window != nullptr)
      return std::unexpected(Error(ErrorKind::failed, "a window thread is already attached"));
  }
  HWND window = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) return std::unexpected(last_win32_error());
  std::lock_guard lock(queue().mutex);
  queue().window = window;
  return {};
}

Result<void> post_to_window_thread(std::function<void()> task) {
  std::lock_guard lock(queue().mutex);
  if (queue().window == nullptr)
    return std::unexpected(Error(ErrorKind::failed, "the event loop has ended"));
  queue().tasks.push_back(std::move(task));
  // One message per task: the queue may be drained by an earlier one, which does no harm.
  if (!PostMessageW(queue().window, kRunTasks, 0, 0)) {
    queue().tasks.pop_back();
    return std::unexpected(last_win32_error());
  }
  return {};
}

void detach_window_thread() {
  HWND window = nullptr;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue().mutex);
    window = queue().window;
    queue().window = nullptr;
    dropped.swap(queue().tasks);
  }
  if (window != nullptr) DestroyWindow(window);
}

void pump_messages_until(const std::function<bool()>& done) {
  MSG message;
  while (!done() && GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

}  // namespace mervo::platform::windows
