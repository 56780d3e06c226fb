#!/usr/bin/env bash
# Sets up, builds the Linux and the Windows product, and runs both test suites through ctest:
# the Linux suite, then the Windows suite under Wine. Arguments go to the Linux suite's ctest.
# Prints how long each phase took at the end.
#
# The Windows build's pinned parts download while the Linux product compiles (network against
# CPU); every build goes through the one compiler cache (setup.sh installs ccache), and the fuzz
# targets compile only the sources they reach (fuzz/CMakeLists.txt).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${MERVO_BUILD_DIR:-$root/build}"
windows_build="${MERVO_WINDOWS_BUILD_DIR:-$root/build-windows}"

timings=()
started=$SECONDS
# phase NAME COMMAND...: runs the command and notes its time.
phase() {
  local name=$1 t0=$SECONDS status=0
  shift
  "$@" || status=$?
  timings+=("$(printf '%-34s %5ss' "$name" $((SECONDS - t0)))")
  return "$status"
}
report() {
  timings+=("$(printf '%-34s %5ss' "total" $((SECONDS - started)))")
  printf 'test.sh: %s\n' "${timings[@]}" >&2
}
trap report EXIT

phase "setup" "$root/scripts/setup.sh"
fetch_log="$windows_build/fetch-deps.log"
mkdir -p "$windows_build"
"$root/scripts/windows/fetch-deps.sh" "$windows_build/deps" >"$fetch_log" 2>&1 &
fetch=$!
phase "linux build" "$root/scripts/build.sh"
# The fuzz targets are built before the tests start (ctest runs each of them briefly).
phase "fuzz build" "$root/scripts/fuzz.sh" --build-only
# A failed download is tried again, with its messages, by build-windows.sh.
phase "windows parts (rest of download)" wait "$fetch" || cat "$fetch_log" >&2
phase "windows build" "$root/scripts/build-windows.sh"
status=0
phase "linux suite" bash -c 'cd "$1" && shift && "$@"' _ "$build" \
  "$root/scripts/with-display.sh" ctest --output-on-failure -j 2 "$@" || status=$?
phase "windows suite" "$root/scripts/with-display.sh" "$root/scripts/test-windows.sh" || status=$?
exit "$status"
