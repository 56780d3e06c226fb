#!/usr/bin/env bash
# Runs the Linux suite and the Windows suite several times each from the current builds (made by
# scripts/test.sh or build.sh and build-windows.sh), while a CPU hog of its own keeps one core
# busy, as a machine half as fast would; then prints one line per run and, per test, how often it
# failed and how often the Windows suite's second try was used.
#   scripts/soak.sh [runs] [suites]    runs: 10 by default; suites: "linux windows" by default
# Each run's whole output is kept in build/soak/<suite>-<n>.log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${MERVO_BUILD_DIR:-$root/build}"
windows_build="${MERVO_WINDOWS_BUILD_DIR:-$root/build-windows}"
runs=${1:-10}
suites=${2:-linux windows}
logs="$build/soak"
mkdir -p "$logs"

# The hog: one busy shell in a process group of its own, ended by its id when this script ends.
setsid sh -c 'while :; do :; done' &
hog=$!
trap 'kill -- "-$hog" 2>/dev/null || true' EXIT

run_suite() {
  case $1 in
    linux) (cd "$build" && "$root/scripts/with-display.sh" ctest --output-on-failure -j 2 -LE fuzz) ;;
    windows) "$root/scripts/with-display.sh" "$root/scripts/test-windows.sh" ;;
  esac
}

summary=()
for suite in $suites; do
  for n in $(seq 1 "$runs"); do
    log="$logs/$suite-$n.log"
    t0=$SECONDS
    status=passed
    run_suite "$suite" >"$log" 2>&1 || status=FAILED
    # ctest's line for each attempt that did not pass; with the Windows suite's second try a test
    # can have one and still pass. A clean run has none, and grep's status 1 then is no error.
    attempts=$({ grep -E 'Test +#[0-9]+: .*\*\*\*(Failed|Exception|Timeout)' "$log" || true; } |
      sed -E 's/.*Test +#[0-9]+: ([^ ]+) .*/\1/' | sort | uniq -c | awk '{print $2 "x" $1}' |
      paste -sd' ' -)
    summary+=("$(printf '%-8s run %2d: %-6s %4ss  %s' "$suite" "$n" "$status" $((SECONDS - t0)) \
      "$(grep -E '^[0-9]+% tests passed' "$log" || echo 'no summary')  load $(cut -d' ' -f1-3 /proc/loadavg)${attempts:+  not passed at first: $attempts}")")
    echo "${summary[-1]}"
  done
done
echo
echo "soak: ${#summary[@]} runs"
printf '%s\n' "${summary[@]}"
