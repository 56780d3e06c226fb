// Threads with a name and an explicit stack size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "base/error.h"

namespace mervo::platform {

class JoinableThread {
 public:
  JoinableThread() = default;
  JoinableThread(JoinableThread&& other) noexcept;
  JoinableThread& operator=(JoinableThread&& other) noexcept;
  ~JoinableThread();  // detaches when not joined
  Result<void> join();
  void detach();
  bool joinable() const { return started_; }

 private:
  friend Result<JoinableThread> start_thread(std::string name, size_t stack_size,
                                             std::function<void()> body);
  // The system's handle of the thread (a pthread_t on Linux, a HANDLE on Windows).
  std::uintptr_t handle_ = 0;
  bool started_ = false;
};

// Starts `body` on a new thread with this name (as the system shows it) and stack size
// (0: the system's default). Fails with the system error text when the thread cannot start.
Result<JoinableThread> start_thread(std::string name, size_t stack_size,
                                    std::function<void()> body);

}  // namespace mervo::platform
