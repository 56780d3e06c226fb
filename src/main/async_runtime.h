// The async runtime: worker threads for the async commands and a separate pool for blocking
// work (tool runs, conversions, waiting for dialogs). Results travel through one-result
// channels (std::future).
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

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

  // Runs `work` on the blocking pool; its result arrives through the returned future.
  template <class F>
  auto spawn_blocking(F work) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto future = task->get_future();
    post_blocking([task] { (*task)(); });
    return future;
  }

 private:
  void post_blocking(std::function<void()> job);
  struct Pools;
  std::unique_ptr<Pools> pools_;
};

}  // namespace mervo
