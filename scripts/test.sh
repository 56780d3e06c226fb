#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite through ctest: the Linux product's suite, then
# the Windows product's (cross-built into build-windows/) under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${MERVO_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
"$root/scripts/build-windows.sh"
# The fuzz targets are built before the tests start (ctest runs each of them briefly).
"$root/scripts/fuzz.sh" --build-only
(cd "$build" && "$root/scripts/with-display.sh" ctest --output-on-failure -j 2 "$@")
# On a display of its own: the no-runtime test reads the message box Wine shows there.
exec "$root/scripts/with-display.sh" "$root/scripts/test-windows.sh"
