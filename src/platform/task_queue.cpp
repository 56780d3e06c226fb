#include "platform/task_queue.h"

#include <utility>

namespace mervo::platform {

bool TaskQueue::push(std::function<void()> task, const std::function<bool()>& wake) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  if (wake_pending_) return true;
  if (!wake()) {
    tasks_.pop_back();
    return false;
  }
  wake_pending_ = true;
  return true;
}

bool TaskQueue::run_slice(std::chrono::steady_clock::duration slice) {
  const auto until = std::chrono::steady_clock::now() + slice;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      // Found empty: the next push wakes the thread again. Until here every push relies on this
      // run to reach its task.
      if (tasks_.empty()) {
        wake_pending_ = false;
        return false;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    if (std::chrono::steady_clock::now() >= until) {
      std::lock_guard lock(mutex_);
      if (!tasks_.empty()) return true;
      wake_pending_ = false;
      return false;
    }
  }
}

void TaskQueue::clear() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(tasks_);
    wake_pending_ = false;
  }
}

}  // namespace mervo::platform
