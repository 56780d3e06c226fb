/*
 * Runs a callable on a new POSIX thread and hands back a handle to join or detach it. The name and
 * body travel in one heap object, which belongs to the new thread once pthread_create succeeds.
 * The pthread calls return their error number instead of setting errno, so each reported failure
 * wraps that return value.
 */
#include <pthread.h>

#include <memory>

#include "base/error.h"
#include "platform/system_error.h"
#include "platform/thread.h"

namespace mervo::platform {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // The system keeps at most 15 characters of a thread name.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

}  // namespace

Result<void> JoinableThread::join() {
  if (!started_) return {};
  // Cleared before the call, so a later join or detach does nothing even when this join fails.
  started_ = false;
  int rc = pthread_join(static_cast<pthread_t>(handle_), nullptr);
  if (rc != 0) return std::unexpected(os_error(std::error_code(rc, std::system_category())));
  return {};
}

void JoinableThread::detach() {
  if (!started_) return;
  started_ = false;
  pthread_detach(static_cast<pthread_t>(handle_));
}

Result<JoinableThread> start_thread(std::string name, size_t stack_size,
                                    std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Zero keeps the default stack size.
  if (stack_size > 0) {
    int rc = pthread_attr_setstacksize(&attr, stack_size);
    if (rc != 0) {
      pthread_attr_destroy(&attr);
      return std::unexpected(os_error(std::error_code(rc, std::system_category())));
    }
  }
  auto* start = new Start{std::move(name), std::move(body)};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took the object over, so it is freed here.
    delete start;
    return std::unexpected(os_error(std::error_code(rc, std::system_category())));
  }
  JoinableThread t;
  t.handle_ = static_cast<std::uintptr_t>(thread);
  t.started_ = true;
  return t;
}

}  // namespace mervo::platform
