// The window thread's heartbeat, for the benchmark: a 5 ms GLib timer on the thread that runs the
// default main context (the window thread of a GTK program). Every gap between two ticks longer
// than kQuietGapMs is appended to a log file as one line "<end> <gap>": the time the late tick
// ran (ms since the Unix epoch, as a page's Date.now()) and the gap in ms. The log is written
// from a thread of its own, so the heartbeat itself holds the window thread for no more than a
// clock read. Shared by the product's benchmark build and the bare program, which both start it
// on their window thread.
#pragma once

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace mervo::bench {

inline constexpr guint kTickMs = 5;
inline constexpr double kQuietGapMs = 6.0;

class Heartbeat {
 public:
  // Starts ticking on the default main context; writes to `log_path` (truncated first).
  static void start(const std::string& log_path) {
    static Heartbeat* beat = new Heartbeat(log_path);  // lives as long as the process
    g_timeout_add(kTickMs, &Heartbeat::tick, beat);
  }

 private:
  explicit Heartbeat(const std::string& log_path) : log_(std::fopen(log_path.c_str(), "w")) {
    last_ = std::chrono::steady_clock::now();
    std::thread([this] { write_loop(); }).detach();
  }

  static gboolean tick(gpointer data) {
    auto* self = static_cast<Heartbeat*>(data);
    const auto now = std::chrono::steady_clock::now();
    const double gap = std::chrono::duration<double, std::milli>(now - self->last_).count();
    self->last_ = now;
    if (gap > kQuietGapMs) {
      const double end = std::chrono::duration<double, std::milli>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
      std::lock_guard lock(self->mutex_);
      self->pending_.emplace_back(end, gap);
      self->wake_.notify_one();
    }
    return G_SOURCE_CONTINUE;
  }

  void write_loop() {
    for (;;) {
      std::deque<std::pair<double, double>> lines;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !pending_.empty(); });
        lines.swap(pending_);
      }
      if (log_ == nullptr) continue;
      for (const auto& [end, gap] : lines) std::fprintf(log_, "%.3f %.3f\n", end, gap);
      std::fflush(log_);
    }
  }

  std::FILE* log_;
  std::chrono::steady_clock::time_point last_;  // window thread only
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<double, double>> pending_;
};

}  // namespace mervo::bench
