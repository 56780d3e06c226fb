#include "platform/windows/window_thread.h"

#include <windows.h>

#include <mutex>

#include "platform/task_queue.h"
#include "platform/windows/message_window.h"
#include "platform/windows/windows_text.h"

namespace mervo::platform::windows {
namespace {

constexpr UINT kRunTasks = WM_APP + 1;
constexpr wchar_t kClassName[] = L"MervoStudioWindowThread";

struct Queue {
  std::mutex mutex;  // guards `window`
  HWND window = nullptr;
  TaskQueue tasks;
};

Queue& queue() {
  static Queue q;
  return q;
}

bool post_wake_up(HWND window) {
  return window != nullptr && PostMessageW(window, kRunTasks, 0, 0);
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == kRunTasks) {
    // A slice that leaves tasks behind posts the next wake-up, so that the engine's own messages
    // queued meanwhile run between the two; if that post fails, the rest runs now.
    if (queue().tasks.run_slice() && !post_wake_up(window))
      while (queue().tasks.run_slice()) {
      }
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
  queue().tasks.clear();
  return {};
}

Result<void> post_to_window_thread(std::function<void()> task) {
  HWND window;
  {
    std::lock_guard lock(queue().mutex);
    window = queue().window;
  }
  if (window == nullptr)
    return std::unexpected(Error(ErrorKind::failed, "the event loop has ended"));
  // One message wakes the thread for every task queued until the queue runs empty: a message per
  // task could reach the system's limit of posted messages per queue, and a post that fails
  // drops a task.
  bool posted = true;
  if (!queue().tasks.push(std::move(task), [&] { return posted = post_wake_up(window); }))
    return std::unexpected(posted ? Error(ErrorKind::failed, "the event loop has ended")
                                  : last_win32_error());
  return {};
}

void detach_window_thread() {
  HWND window = nullptr;
  {
    std::lock_guard lock(queue().mutex);
    window = queue().window;
    queue().window = nullptr;
  }
  queue().tasks.clear();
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
