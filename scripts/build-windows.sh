#!/usr/bin/env bash
# Cross-builds the Windows product into build-windows/ (MinGW-w64, cmake/mingw-w64.cmake),
# fetching its pinned parts first when they are missing (scripts/windows/fetch-deps.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${MERVO_WINDOWS_BUILD_DIR:-$root/build-windows}"
"$root/scripts/windows/fetch-deps.sh" "$build/deps"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=true
  # The test programs' precompiled headers (cmake/test-headers.cmake) are cached only so.
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros"
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DMERVO_BUILD_BENCH=OFF \
  "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"
