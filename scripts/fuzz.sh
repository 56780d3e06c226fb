#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang into build-fuzz/ and runs each for the given
# number of seconds (default 5) on its seed corpus: fuzz/corpus/<name>/ for fuzz/fuzz_<name>.cpp.
# Fails when a target crashes, leaks, hits undefined behaviour or breaks one of its checks; the
# input that did it is left in build-fuzz/artifacts/<target>/. Prints the executions of every
# target.
#   scripts/fuzz.sh [seconds-per-target] [target ...]
#   scripts/fuzz.sh --build-only
# MERVO_FUZZ_RUNS=N ends a target's run after N executions when that comes first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${MERVO_FUZZ_BUILD_DIR:-$root/build-fuzz}"
cxx="${MERVO_FUZZ_CXX:-clang++-16}"
build_only=0
if [ "${1:-}" = "--build-only" ]; then build_only=1; shift; fi
seconds="${1:-5}"
shift || true
# (libFuzzer reads a total time of 0 as "no limit".)
case "$seconds" in '' | *[!0-9]* | 0) echo "fuzz: seconds must be a whole number from 1" >&2; exit 2 ;; esac

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=true
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DMERVO_BUILD_FUZZ=ON -DMERVO_BUILD_TESTS=OFF \
  -DMERVO_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" --target fuzz_targets -j "$(nproc)"
[ "$build_only" -eq 0 ] || exit 0

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$root"/fuzz/fuzz_*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

failed=0
summary=()
for target in "${targets[@]}"; do
  seeds="$root/fuzz/corpus/${target#fuzz_}"
  work="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  log="$build/logs/$target.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  corpora=("$work")
  if [ -d "$seeds" ]; then
    corpora+=("$seeds")
  else
    echo "fuzz: $target has no seed corpus in fuzz/corpus/${target#fuzz_}/" >&2
  fi
  echo "fuzz: $target for ${seconds}s"
  # New inputs go to the working corpus in the build folder; the seeds in the repository stay.
  status=0
  "$build/fuzz/$target" -max_total_time="$seconds" -runs="${MERVO_FUZZ_RUNS:--1}" -timeout=10 \
    -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "${corpora[@]}" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  if [ "$status" -eq 0 ]; then
    result="ok"
  else
    result="FAILED (exit $status, see $log)"
    failed=1
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|artifact_prefix|Test unit written)' "$log" |
      head -n 20 >&2 || true
  fi
  summary+=("$(printf '%-30s %12s execs %8s exec/s  %s' "$target" "${execs:-?}" "${rate:-?}" "$result")")
done

echo "fuzz: ${seconds}s per target"
printf '%s\n' "${summary[@]}"
exit "$failed"
