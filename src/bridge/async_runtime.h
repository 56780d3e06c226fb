// The async runtime: worker threads for the async commands, a separate pool for blocking work
// (tool runs, conversions), so that a long conversion never holds a worker, and the file queue:
// one thread that runs the commands on the user's files one at a time, in the order they were
// given. A task sends its own answer when it is done; nothing waits for it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace mervo {

class AsyncRuntime {
 public:
  // The process-wide runtime, started on first use.
  static AsyncRuntime& global();

  AsyncRuntime(unsigned workers, unsigned blocking_threads);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Runs `task` on a worker thread.
  void spawn(std::function<void()> task);

  // Runs `job` on the blocking pool, for work that waits on the world outside the process.
  void spawn_blocking(std::function<void()> job);

  // Runs `task` on a worker thread once `delay` has passed.
  void spawn_after(std::chrono::milliseconds delay, std::function<void()> task);

  // Runs `task` on the file queue: after every task queued before it has ended, never beside one.
  void spawn_ordered(std::function<void()> task);

 private:
  struct Pools;
  std::unique_ptr<Pools> pools_;
};

}  // namespace mervo
