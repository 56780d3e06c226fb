#!/usr/bin/env bash
# Sets up, builds the Linux and the Windows product, and runs both test suites through ctest:
# the Linux suite, then the Windows suite under Wine. Arguments go to the Linux suite's ctest
# (and to the fuzz targets' short run, which is part of it).
# Prints how long each phase took at the end.
#
# The Windows build's pinned parts download while the Linux product compiles (network against
# CPU); every build goes through the one compiler cache (setup.sh installs ccache), and the fuzz
# targets compile only the sources they reach (fuzz/CMakeLists.txt). The Windows build runs beside
# the Linux suite, the fuzz build beside the Windows suite; the fuzz targets' short run comes last.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${MERVO_BUILD_DIR:-$root/build}"
windows_build="${MERVO_WINDOWS_BUILD_DIR:-$root/build-windows}"

timings=()
started=$SECONDS
# busy_cpu: the CPU seconds the whole machine has been busy since it started (user, nice,
# system, interrupts), from /proc/stat. A phase's share of it compares across machines of
# different speeds where its wall time does not; it includes a build running beside a suite.
busy_cpu() {
  local _cpu user nice system _idle _iowait irq softirq steal _rest
  read -r _cpu user nice system _idle _iowait irq softirq steal _rest </proc/stat
  echo $(((user + nice + system + irq + softirq + steal) / $(getconf CLK_TCK)))
}
cpu_started=$(busy_cpu)
# phase NAME COMMAND...: runs the command and notes its wall time and the machine's CPU time.
phase() {
  local name=$1 t0=$SECONDS c0 status=0
  c0=$(busy_cpu)
  shift
  "$@" || status=$?
  timings+=("$(printf '%-40s %5ss %6ss cpu' "$name" $((SECONDS - t0)) $(($(busy_cpu) - c0)))")
  return "$status"
}
report() {
  # A run that stops early ends the build it started beside a suite (its own process group).
  if [ -n "${background:-}" ] && kill -0 "$background" 2>/dev/null; then
    kill -- "-$background" 2>/dev/null
  fi
  if [ -n "${ffmpeg_build:-}" ] && kill -0 "$ffmpeg_build" 2>/dev/null; then
    kill -- "-$ffmpeg_build" 2>/dev/null
  fi
  timings+=("$(printf '%-40s %5ss %6ss cpu' "total" $((SECONDS - started)) $(($(busy_cpu) - cpu_started)))")
  printf 'test.sh: %s\n' "${timings[@]}" >&2
}
trap report EXIT

phase "setup" "$root/scripts/setup.sh"
fetch_log="$windows_build/fetch-deps.log"
mkdir -p "$windows_build"
# FFmpeg for Windows is built once per machine into a cache outside the clone
# (scripts/windows/ffmpeg/build.sh). Where it is missing it starts here, beside the Linux build
# and suite, at the lowest priority and in a process group of its own; the Windows build waits
# for it only where its distributable needs the tools (a second run of the script waits for the
# first, and a failed one is tried again there, with its messages).
ffmpeg_build=""
ffmpeg_log="$windows_build/windows-ffmpeg.log"
if [ ! -f "$("$root/scripts/windows/ffmpeg/build.sh" --folder)/BUILD.txt" ]; then
  setsid nice -n 19 "$root/scripts/windows/ffmpeg/build.sh" >"$ffmpeg_log" 2>&1 &
  ffmpeg_build=$!
fi
"$root/scripts/windows/fetch-deps.sh" "$windows_build/deps" >"$fetch_log" 2>&1 &
fetch=$!
phase "linux build" "$root/scripts/build.sh"
# A failed download is tried again, with its messages, by build-windows.sh.
phase "windows parts (rest of download)" wait "$fetch" || cat "$fetch_log" >&2

# background <log> <command...>: starts a build beside a suite, at the lowest priority and in a
# process group of its own; a suite's tests mostly wait (on windows, servers, ffmpeg, Wine, the
# display) and leave a core or more idle, which the build takes without slowing them.
background=""
background() {
  local log=$1
  shift
  setsid nice -n 19 "$@" >"$log" 2>&1 &
  background=$!
}
# finish <what> <log>: waits for the build beside the suite; a failed one shows its output.
finish() {
  if wait "$background"; then background=""; return 0; fi
  background=""
  cat "$2" >&2
  echo "test.sh: the $1 failed (its output is above)" >&2
  return 1
}

status=0
background "$windows_build/build.log" "$root/scripts/build-windows.sh"
phase "linux suite (windows build beside it)" bash -c 'cd "$1" && shift && "$@"' _ "$build" \
  "$root/scripts/with-display.sh" ctest --output-on-failure -j 2 -LE fuzz "$@" || status=$?
phase "windows build (the rest of it)" finish "Windows build" "$windows_build/build.log" || exit 1
if [ -n "$ffmpeg_build" ]; then
  wait "$ffmpeg_build" || true
  ffmpeg_build=""
  timings+=("$(grep -h '^windows-ffmpeg: built' "$ffmpeg_log" || echo 'windows-ffmpeg: not built here')")
fi
fuzz_log="$build/fuzz-build.log"
background "$fuzz_log" "$root/scripts/fuzz.sh" --build-only
phase "windows suite (fuzz build beside it)" \
  "$root/scripts/with-display.sh" "$root/scripts/test-windows.sh" || status=$?
phase "fuzz build (the rest of it)" finish "fuzz build" "$fuzz_log" || exit 1
# Every fuzz target briefly (ctest's fuzz_short_run, of the Linux suite).
phase "fuzz short run" bash -c 'cd "$1" && shift && "$@"' _ "$build" \
  ctest --output-on-failure -L fuzz "$@" || status=$?
exit "$status"
