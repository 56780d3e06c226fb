#!/usr/bin/env bash
# Assembles the desktop resources folder: the Node.js runtime and the FFmpeg tools link to the
# system's programs; standalone/ is a copy of the reference app server.
set -euo pipefail
src="$1"
dest="$2"
mkdir -p "$dest/ffmpeg/bin"
link() {
  local program
  program=$(command -v "$1" || true)
  if [ -n "$program" ]; then
    ln -sfn "$program" "$2"
  else
    echo "assemble-resources: $1 not found on PATH" >&2
    rm -f "$2"
  fi
}
link node "$dest/node"
link ffmpeg "$dest/ffmpeg/bin/ffmpeg"
link ffprobe "$dest/ffmpeg/bin/ffprobe"
rm -rf "$dest/standalone.new"
cp -R "$src" "$dest/standalone.new"
rm -rf "$dest/standalone"
mv "$dest/standalone.new" "$dest/standalone"
