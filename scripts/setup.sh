#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Mervo Studio needs.
# Idempotent: installs only what is missing. Uses sudo when not run as root.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git ccache
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev libsoup-3.0-dev
  libfmt-dev libsimdjson-dev nlohmann-json3-dev libasio-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-format clang-16 libclang-rt-16-dev
  nodejs ffmpeg
  xvfb xauth dbus dbus-x11 x11-utils xdotool imagemagick librsvg2-bin
  python3 python3-gi xdg-utils libx11-dev
  # WebKitGTK plays media through GStreamer: H.264 and AAC (the Studio page's video preview and
  # sounds) need the libav decoders.
  gstreamer1.0-libav
  # The Windows build: MinGW-w64 (posix threads), Wine to run its tests (`wine` is the command
  # that starts a Windows program), and the tools that fetch and check its other parts
  # (scripts/windows/fetch-deps.sh, which uses the .NET SDK when the machine has one).
  g++-mingw-w64-x86-64-posix wine64 wine file openssl curl unzip npm
  # The packages (scripts/package-windows.sh, scripts/package-linux.sh) and their checks: NSIS
  # for the Windows setup program, osslsigncode to sign it, and the Debian package's checkers.
  nsis osslsigncode dpkg-dev lintian desktop-file-utils appstream
  # FFmpeg for Windows, cross-built from Debian's sources (scripts/windows/ffmpeg/): its assembly
  # and OpenH264's go through nasm, dav1d builds with meson.
  nasm meson
)

# simdjson.cpp for the Windows build comes from Debian's source package of the same suite: a
# deb-src line of our own, in a file of its own.
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
# apt runs under a machine-wide lock: other work on this machine may be installing too.
apt_get=("${sudo_cmd[@]}" flock /tmp/mervo-apt.lock env DEBIAN_FRONTEND=noninteractive apt-get)
deb_src=/etc/apt/sources.list.d/mervo-deb-src.sources
need_update=false
if [ ! -f "$deb_src" ]; then
  . /etc/os-release
  printf '%s\n' "# Source packages (the Windows build compiles simdjson.cpp from simdjson's)." \
    "Types: deb-src" "URIs: http://deb.debian.org/debian" "Suites: $VERSION_CODENAME" \
    "Components: main" "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" |
    "${sudo_cmd[@]}" tee "$deb_src" >/dev/null
  need_update=true
fi
# The source lists are read once after the line is added.
if ! compgen -G '/var/lib/apt/lists/*_Sources*' >/dev/null; then need_update=true; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# A Node.js installed from elsewhere (e.g. /usr/bin/node from another package, often with its own
# npm) serves as well.
if command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}")
fi
if command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm}")
fi
trimmed=()
for p in "${missing[@]}"; do [ -n "$p" ] && trimmed+=("$p"); done

if [ ${#trimmed[@]} -gt 0 ] || $need_update; then
  "${apt_get[@]}" update -q
fi
if [ ${#trimmed[@]} -gt 0 ]; then
  echo "setup: installing ${trimmed[*]}"
  "${apt_get[@]}" install -y -q --no-install-recommends "${trimmed[@]}"
fi

# TypeScript for the type checks of the page's API (tests/desktop_bridge): the version that
# packages/desktop-bridge/package-lock.json pins, from the npm registry, into that folder's
# node_modules. Again only when the lock file has changed since.
bridge="$(cd "$(dirname "$0")/.." && pwd)/packages/desktop-bridge"
if ! cmp -s "$bridge/package-lock.json" "$bridge/node_modules/.mervo-installed-lock"; then
  echo "setup: installing the page API's TypeScript (npm ci in packages/desktop-bridge)"
  (cd "$bridge" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$bridge/package-lock.json" "$bridge/node_modules/.mervo-installed-lock"
fi

# The Windows build's parts (NuGet, Debian's sources, npm) are fetched by
# scripts/build-windows.sh when it needs them, not here: the Linux product and its tests need none
# of them.
