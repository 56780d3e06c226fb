#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite through ctest. (The Windows product is built and
# tested apart: scripts/build-windows.sh, then scripts/with-display.sh scripts/test-windows.sh.)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${MERVO_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
# The fuzz targets are built before the tests start (ctest runs each of them briefly).
"$root/scripts/fuzz.sh" --build-only
cd "$build"
exec "$root/scripts/with-display.sh" ctest --output-on-failure -j 2 "$@"
