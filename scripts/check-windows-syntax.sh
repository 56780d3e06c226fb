#!/usr/bin/env bash
# Compiles every platform-neutral source file (src/base, bridge, server, projects, media,
# sounds, app) for 64-bit Windows with MinGW-w64, syntax only, so that the core stays buildable
# there: prints one line per file that fails and the count of files checked.
# Usage: scripts/check-windows-syntax.sh [build folder holding generated/bridge_js.h]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${1:-$root/build}"
compiler=x86_64-w64-mingw32-g++-posix
command -v "$compiler" >/dev/null || { echo "$compiler is missing: run scripts/setup.sh" >&2; exit 2; }
[ -f "$build/generated/bridge_js.h" ] || { echo "$build/generated/bridge_js.h is missing: build first" >&2; exit 2; }

# Debian's header-only libraries, each alone in a folder: /usr/include itself holds glibc's
# headers, which must not stand in for MinGW's.
headers=$(mktemp -d)
trap 'rm -rf "$headers"' EXIT
for entry in fmt nlohmann asio asio.hpp simdjson.h; do ln -s "/usr/include/$entry" "$headers/$entry"; done

checked=0 failed=0
for file in $(cd "$root" && ls src/{base,bridge,server,projects,media,sounds,app}/*.cpp); do
  if ! "$compiler" -std=c++23 -fsyntax-only -Wall -Wextra -DFMT_HEADER_ONLY -DASIO_STANDALONE \
      -DASIO_NO_DEPRECATED -D_WIN32_WINNT=0x0A00 -I"$root/src" -I"$root" -I"$build/generated" \
      -isystem "$headers" "$root/$file" 2>"$headers/errors"; then
    echo "FAILED $file"
    head -5 "$headers/errors"
    failed=$((failed + 1))
  fi
  checked=$((checked + 1))
done
echo "$((checked - failed)) of $checked core files compile for Windows (MinGW-w64, syntax only)"
[ "$failed" -eq 0 ]
