// The window thread's task queue, shared by both back-ends. Any thread pushes a task; the window
// thread runs them in the order they were pushed, in slices of bounded length, so that a burst of
// answers (thousands of calls finishing at once) never holds the window thread for longer than
// one slice: between two slices the event loop handles input, timers, paint and the engine.
//
// Waking the window thread is the back-end's: `push` calls its wake-up when one is due (the
// queue had none on its way), and a slice that leaves tasks behind says so, for the back-end to
// run the next slice after its loop has had a turn. One wake-up covers every task pushed until
// the queue is found empty.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

namespace mervo::platform {

class TaskQueue {
 public:
  // The longest a slice runs tasks before it lets the event loop have a turn (a task that has
  // started always finishes).
  static constexpr std::chrono::milliseconds kSlice{4};

  // Queues `task`. When no wake-up is on its way, calls `wake` to send one (under the queue's
  // lock: it only posts a message or attaches a source). Gives false, with the task dropped, when
  // `wake` fails.
  bool push(std::function<void()> task, const std::function<bool()>& wake);

  // Runs queued tasks in order, tasks pushed meanwhile included, until the queue is empty or
  // `slice` has passed. Gives true when tasks remain: the wake-up stays pending, and the caller
  // runs another slice later. Window thread only.
  bool run_slice(std::chrono::steady_clock::duration slice = kSlice);

  // Drops every queued task; the next push asks for a wake-up again.
  void clear();

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool wake_pending_ = false;
};

}  // namespace mervo::platform
