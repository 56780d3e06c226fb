#include "platform/windows/window_thread.h"

#include <windows.h>

#include <deque>
#include <mutex>

#include "platform/windows/message_window.h"
#include "platform/windows/windows_text.h"

namespace mervo::platform::windows {
namespace {

constexpr UINT kRunTasks = WM_APP + 1;
constexpr wchar_t kClassName[] = L"MervoStudioWindowThread";

struct Queue {
  std::mutex mutex;
  HWND window = nullptr;
  std::deque<std::function<void()>> tasks;
  // A wake-up message is posted and not yet received: the tasks queued since then run with it.
  bool wake_up_posted = false;
};

Queue& queue() {
  static Queue q;
  return q;
}

void run_queued() {
  {
    // Tasks queued from here on need a wake-up of their own: this run may already have passed
    // them when they arrive.
    std::lock_guard lock(queue().mutex);
    queue().wake_up_posted = false;
  }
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
  {
    std::lock_guard lock(queue().mutex);
    if (queue().window != nullptr)
      return std::unexpected(Error(ErrorKind::failed, "a window thread is already attached"));
  }
  auto window = create_message_window(kClassName, window_proc);
  if (!window) return std::unexpected(window.error());
  std::lock_guard lock(queue().mutex);
  queue().window = *window;
  queue().wake_up_posted = false;
  return {};
}

Result<void> post_to_window_thread(std::function<void()> task) {
  std::lock_guard lock(queue().mutex);
  if (queue().window == nullptr)
    return std::unexpected(Error(ErrorKind::failed, "the event loop has ended"));
  queue().tasks.push_back(std::move(task));
  // One message wakes the thread for every task queued until it runs: a message per task could
  // reach the system's limit of posted messages per queue, and a post that fails drops a task.
  if (queue().wake_up_posted) return {};
  if (!PostMessageW(queue().window, kRunTasks, 0, 0)) {
    queue().tasks.pop_back();
    return std::unexpected(last_win32_error());
  }
  queue().wake_up_posted = true;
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
