#!/usr/bin/env bash
# declarations_current.sh <repository's api.d.ts> <build's api.d.ts>: passes when the repository's
# copy of the page's declarations is what the build wrote from the command table; otherwise shows
# the difference and how to bring the copy up to date.
set -euo pipefail
if diff -u --label "packages/desktop-bridge/api.d.ts" --label "as the command table declares it" \
  "$1" "$2"; then
  exit 0
fi
echo "packages/desktop-bridge/api.d.ts is behind the command table; after a build, run" >&2
echo "  cmake --build build --target desktop_bridge_update" >&2
exit 1
