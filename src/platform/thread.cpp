// The parts of JoinableThread that are the same on every platform; starting, joining and
// detaching are the back-end's.
#include "platform/thread.h"

namespace mervo::platform {

JoinableThread::JoinableThread(JoinableThread&& other) noexcept
    : handle_(other.handle_), started_(other.started_) {
  other.started_ = false;
}

JoinableThread& JoinableThread::operator=(JoinableThread&& other) noexcept {
  if (this != &other) {
    detach();
    handle_ = other.handle_;
    started_ = other.started_;
    other.started_ = false;
  }
  return *this;
}

JoinableThread::~JoinableThread() {
  detach();
}

}  // namespace mervo::platform
