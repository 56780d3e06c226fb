#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Mervo Studio needs.
# Idempotent: installs only what is missing. Uses sudo when not run as root.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev libsoup-3.0-dev
  libfmt-dev libsimdjson-dev nlohmann-json3-dev libasio-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-format clang-16 libclang-rt-16-dev
  nodejs ffmpeg
  xvfb xauth dbus dbus-x11 x11-utils xdotool imagemagick librsvg2-bin
  python3 python3-gi xdg-utils libx11-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# A Node.js installed from elsewhere (e.g. /usr/bin/node from another package) serves as well.
if command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}")
fi
trimmed=()
for p in "${missing[@]}"; do [ -n "$p" ] && trimmed+=("$p"); done

if [ ${#trimmed[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  echo "setup: installing ${trimmed[*]}"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${trimmed[@]}"
fi
