#include "platform/windows/window_thread.h"

#include <windows.h>

#include <deque>
#include <mutex>

#include "platform/task_queue.h"
#include "platform/windows/message_window.h"
#include "platform/windows/windows_text.h"

namespace mervo::platform::windows {
namespace {

constexpr UINT kRunTasks = WM_APP + 1;
// Runs the oldest modal task, outside every slice of the queue.
constexpr UINT kRunModal = WM_APP + 2;
constexpr wchar_t kClassName[] = L"MervoStudioWindowThread";

struct Queue {
  std::mutex mutex;  // guards `window` and `modal`
  HWND window = nullptr;
  TaskQueue tasks;
  std::deque<std::function<void()>> modal;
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
  if (message == kRunModal) {
    // Not inside a slice: the queue's wake-up is not pending while this runs, so a task posted
    // meanwhile posts one, and the message loop the task runs (a dialog's) dispatches it. One
    // modal task at a time: one that comes while another runs waits for it, not on top of it.
    static bool running = false;
    if (running) return 0;
    running = true;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(queue().mutex);
        if (queue().modal.empty()) break;
        task = std::move(queue().modal.front());
        queue().modal.pop_front();
      }
      task();
    }
    running = false;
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

Result<void> post_modal_to_window_thread(std::function<void()> task) {
  std::lock_guard lock(queue().mutex);
  if (queue().window == nullptr)
    return std::unexpected(Error(ErrorKind::failed, "the event loop has ended"));
  queue().modal.push_back(std::move(task));
  if (!PostMessageW(queue().window, kRunModal, 0, 0)) {
    queue().modal.pop_back();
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
    dropped.swap(queue().modal);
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
