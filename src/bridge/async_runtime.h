// The async runtime: worker threads for the async commands and a separate pool for blocking
// work (tool runs, conversions), so that a long conversion never holds a worker. A task sends
// its own answer when it is done; nothing waits for it.
#pragma once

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

 private:
  struct Pools;
  std::unique_ptr<Pools> pools_;
};

}  // namespace mervo
