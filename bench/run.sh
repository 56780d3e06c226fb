#!/usr/bin/env bash
# Builds what the comparison needs and runs it in one go under a display (Xvfb when there is
# none): the product against bare GTK + WebKitGTK programs, node alone and dd, printed as one
# table, with the window thread's heartbeat (a 5 ms timer, bench/heartbeat/) in the product's
# benchmark build and in the bare program. The product part holds the GUI tests' lock (it
# listens on their fixed port). Not part of ctest; nothing is left behind (the driver ends what
# it started by process id and removes its temporary folder). It takes that lock itself: do not
# run it under flock /tmp/mervo-gui.lock.
#
# The comparison runs 3 times (BENCH_RUNS=N for another count): each run's table, then each
# figure's median with its spread (lowest-highest), the goals checked on the medians.
#   bench/run.sh [build folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" 2>/dev/null && pwd || true)
if [ -z "$build" ]; then
  "$root/scripts/build.sh"
  build="$root/build"
else
  cmake --build "$build" --target mervo-studio desktop_resources bare_bridge studio_heartbeat >/dev/null
fi
BENCH_RUNS="${BENCH_RUNS:-3}" exec "$root/scripts/with-display.sh" node "$root/bench/perf_driver.js" "$build"
