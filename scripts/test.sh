#!/usr/bin/env bash
# Sets up, builds the Linux and the Windows product, and runs both test suites through ctest:
# the Linux suite, then the Windows suite under Wine. Arguments go to the Linux suite's ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${MERVO_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
# The fuzz targets are built before the tests start (ctest runs each of them briefly).
"$root/scripts/fuzz.sh" --build-only
"$root/scripts/build-windows.sh"
status=0
(cd "$build" && "$root/scripts/with-display.sh" ctest --output-on-failure -j 2 "$@") || status=$?
"$root/scripts/with-display.sh" "$root/scripts/test-windows.sh" || status=$?
exit "$status"
