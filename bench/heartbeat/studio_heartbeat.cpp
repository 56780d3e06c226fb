// The product as bench/run.sh measures it: the shipped program's own run (src/app/run.h), plus
// the window thread's heartbeat (heartbeat.h), started first in the setup hook when
// BENCH_HEARTBEAT_LOG names its log. The shipped executable has no such timer and reads no such
// variable; this one exists only in the build's bench/ folder.
#include <cstdlib>

#include "app/run.h"
#include "heartbeat.h"

int main() {
  mervo::RunSettings settings;
  settings.on_window_thread_start = [](mervo::platform::App&) {
    if (const char* log = std::getenv("BENCH_HEARTBEAT_LOG")) mervo::bench::Heartbeat::start(log);
  };
  return mervo::run_application(std::move(settings));
}
