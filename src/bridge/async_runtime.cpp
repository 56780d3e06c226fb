#include "bridge/async_runtime.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

namespace mervo {

struct AsyncRuntime::Pools {
  Pools(unsigned workers, unsigned blocking)
      : worker_pool(workers), blocking_pool(blocking), file_queue(1) {}
  asio::thread_pool worker_pool;
  asio::thread_pool blocking_pool;
  // One thread: its tasks run in the order they were posted.
  asio::thread_pool file_queue;
};

AsyncRuntime& AsyncRuntime::global() {
  // Never destroyed: at exit, work still running (a conversion, a dialog wait) must not hold
  // the process back.
  static AsyncRuntime* runtime =
      new AsyncRuntime(std::max(2u, std::thread::hardware_concurrency()), 32);
  return *runtime;
}

AsyncRuntime::AsyncRuntime(unsigned workers, unsigned blocking_threads)
    : pools_(std::make_unique<Pools>(workers, blocking_threads)) {}

AsyncRuntime::~AsyncRuntime() {
  pools_->worker_pool.join();
  pools_->blocking_pool.join();
  pools_->file_queue.join();
}

void AsyncRuntime::spawn(std::function<void()> task) {
  asio::post(pools_->worker_pool, std::move(task));
}

void AsyncRuntime::spawn_blocking(std::function<void()> job) {
  asio::post(pools_->blocking_pool, std::move(job));
}

void AsyncRuntime::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(pools_->worker_pool, delay);
  timer->async_wait([timer, task = std::move(task)](const std::error_code&) { task(); });
}

void AsyncRuntime::spawn_ordered(std::function<void()> task) {
  asio::post(pools_->file_queue, std::move(task));
}

}  // namespace mervo
