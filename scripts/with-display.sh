#!/usr/bin/env bash
# Runs a command with a display and a session bus: the real display when there is one,
# otherwise a private Xvfb screen larger than the main window.
set -euo pipefail
run=("$@")
if ! command -v dbus-run-session >/dev/null || [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  :
else
  run=(dbus-run-session -- "${run[@]}")
fi
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "${run[@]}"
fi
# Xvfb has no GPU: the web view renders without accelerated compositing there (with it, a
# window showing an endless CSS animation may miss its close request under Xvfb).
export WEBKIT_DISABLE_COMPOSITING_MODE=1
exec xvfb-run -a -s "-screen 0 1920x1080x24" "${run[@]}"
