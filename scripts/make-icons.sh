#!/usr/bin/env bash
# Renders the application icon from its one source drawing (config/icons/mervo-studio.svg):
# the packaging icons config/icons/{32x32.png,128x128.png,128x128@2x.png,icon.ico} and the icon
# group of the Windows executable config/windows/mervo-studio.ico (16, 24, 32, 48, 64, 256).
# Needs rsvg-convert, ImageMagick's convert and python3 (scripts/setup.sh installs them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src="$root/config/icons/mervo-studio.svg"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for size in 16 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" "$src" -o "$work/$size.png"
  convert "$work/$size.png" -depth 8 rgba:"$work/$size.rgba"
done
cp "$work/32.png" "$root/config/icons/32x32.png"
cp "$work/128.png" "$root/config/icons/128x128.png"
cp "$work/256.png" "$root/config/icons/128x128@2x.png"
/usr/bin/python3 "$root/scripts/pack_ico.py" "$work" "$root/config/windows/mervo-studio.ico" 16 24 32 48 64 256
cp "$root/config/windows/mervo-studio.ico" "$root/config/icons/icon.ico"
echo "icons written"
