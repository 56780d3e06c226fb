#!/usr/bin/env bash
# Configures and builds into build/ (the executable and desktop-resources beside it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${MERVO_BUILD_DIR:-$root/build}"
launcher=()
# ccache (installed by setup.sh) makes rebuilds and builds of other clones cheap; paths below the
# repository count relative to it and the build folder is not hashed, so clones in other
# folders share the cache.
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=true
  # The test programs' precompiled headers (cmake/test-headers.cmake) are cached only so.
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros"
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
  "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"
