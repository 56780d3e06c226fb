#!/usr/bin/env bash
# Sets up, builds and runs Mervo Studio.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
exec "$root/scripts/with-display.sh" "${MERVO_BUILD_DIR:-$root/build}/mervo-studio"
