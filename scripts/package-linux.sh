#!/usr/bin/env bash
# Builds the Debian package mervo-studio_<version>_amd64.deb from a Linux build:
#   scripts/package-linux.sh <build folder> <version> [output folder (default: <build>/packages)]
# The build's CMake target `deb_package` runs it with the project version (scripts/build.sh).
# Installs /usr/lib/mervo-studio/ (the program and desktop-resources, whose node and FFmpeg
# links point at the system's programs in /usr/bin), /usr/bin/mervo-studio (a link to the
# program), the menu entry, the icon in the hicolor sizes, the AppStream metadata and a manual
# page. Every link is relative (Debian's rule for links within one top-level folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
version="$2"
out="${3:-$build/packages}"
here="$root/packaging/linux"
stage="$build/packages/deb-root"
lib="$stage/usr/lib/mervo-studio"

rm -rf "$stage"
mkdir -p "$lib/desktop-resources/ffmpeg/bin" "$stage/usr/bin" "$stage/DEBIAN" "$out"
install -m 0755 "$build/mervo-studio" "$lib/mervo-studio"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$lib/mervo-studio"
# The program finds desktop-resources beside its real path (/proc/self/exe), so the command on
# PATH is a link.
ln -s ../lib/mervo-studio/mervo-studio "$stage/usr/bin/mervo-studio"
# /usr/bin/node and /usr/bin/ff{mpeg,probe}, seen from usr/lib/mervo-studio/desktop-resources.
ln -s ../../../bin/node "$lib/desktop-resources/node"
ln -s ../../../../../bin/ffmpeg "$lib/desktop-resources/ffmpeg/bin/ffmpeg"
ln -s ../../../../../bin/ffprobe "$lib/desktop-resources/ffmpeg/bin/ffprobe"
cp -R "$root/app-server" "$lib/desktop-resources/standalone"

# One date for the release notes: the last commit's (so that the same tree gives the same
# package), or now outside a git checkout.
epoch=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)
install -D -m 0644 "$here/mervo-studio.desktop" "$stage/usr/share/applications/mervo-studio.desktop"
mkdir -p "$stage/usr/share/metainfo"
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$(date -u -d "@$epoch" +%F)/" \
  "$here/com.mervo.studio.metainfo.xml" >"$stage/usr/share/metainfo/com.mervo.studio.metainfo.xml"
icons="$stage/usr/share/icons/hicolor"
for size in 16 24 32 48 64 128 256 512; do
  mkdir -p "$icons/${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" "$root/config/icons/mervo-studio.svg" \
    -o "$icons/${size}x${size}/apps/mervo-studio.png"
done
install -D -m 0644 "$root/config/icons/mervo-studio.svg" "$icons/scalable/apps/mervo-studio.svg"

doc="$stage/usr/share/doc/mervo-studio"
install -D -m 0644 "$here/copyright" "$doc/copyright"
maintainer=$(sed -n 's/^Maintainer: //p' "$here/control.in")
printf 'mervo-studio (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
  "$version" "$version" "$maintainer" "$(date -u -R -d "@$epoch")" | gzip -9n >"$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"
mkdir -p "$stage/usr/share/man/man1"
gzip -9n <"$here/mervo-studio.1" >"$stage/usr/share/man/man1/mervo-studio.1.gz"

# The shared libraries the program links to, as package dependencies (dpkg-shlibdeps reads a
# debian/control of its own folder), then the programs desktop-resources links to.
shlibs_dir=$(mktemp -d)
trap 'rm -rf "$shlibs_dir"' EXIT
mkdir -p "$shlibs_dir/debian"
printf 'Source: mervo-studio\n\nPackage: mervo-studio\nArchitecture: amd64\n' \
  >"$shlibs_dir/debian/control"
shlibs=$(cd "$shlibs_dir" && dpkg-shlibdeps -O "$lib/mervo-studio" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "package-linux: dpkg-shlibdeps found no libraries" >&2; exit 1; }
depends="$shlibs, nodejs, ffmpeg"

find "$stage" -type d -exec chmod 0755 {} +
find "$stage/usr/share" "$lib/desktop-resources/standalone" -type f -exec chmod 0644 {} +
size=$(du -sk --apparent-size "$stage/usr" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@INSTALLED_SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
  "$here/control.in" >"$stage/DEBIAN/control"

deb="$out/mervo-studio_${version}_amd64.deb"
SOURCE_DATE_EPOCH=$epoch dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "package-linux: $deb ($(du -k "$deb" | cut -f1) KiB)"
