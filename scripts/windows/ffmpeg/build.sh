#!/usr/bin/env bash
# Builds FFmpeg's ffmpeg.exe and ffprobe.exe for Windows once per machine, from Debian's source
# packages (pinned and checked), with OpenH264 and dav1d cross-built from theirs; prints the
# folder that holds them. Recipes: openh264.sh, dav1d.sh, ffmpeg.sh beside this script.
#
# The folder lies outside the clone, ${XDG_CACHE_HOME:-~/.cache}/mervo-studio/windows-ffmpeg/<key>,
# the key being the three source versions and a hash of the build options (FFmpeg's configure
# line among them): a later run, from any clone on this machine, finds it built. Two runs at once
# build it once (the second waits). A build is made in a folder of its own and renamed into place
# only when whole.
#   <key>/bin/ffmpeg.exe, ffprobe.exe
#   <key>/licences/   FFmpeg's LGPL, OpenH264's and dav1d's BSD licence texts
#   <key>/BUILD.txt   where the sources come from and how they were configured
# With --folder: only prints the folder, built or not.
# Environment: MERVO_FFMPEG_JOBS (make's jobs, default 2), MERVO_FFMPEG_CACHE (the cache folder).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
mingw=x86_64-w64-mingw32
jobs="${MERVO_FFMPEG_JOBS:-2}"
. "$root/scripts/windows/debian-source.sh"
. "$here/openh264.sh"
. "$here/dav1d.sh"
. "$here/ffmpeg.sh"

version_of() { echo "${1#*=}" | sed 's/^[0-9]*://'; }
options_hash=$(printf '%s\n' "${openh264_make[@]}" -- "${dav1d_options[@]}" -- \
  "${ffmpeg_configure[@]}" | sha256sum | cut -c1-12)
key="ffmpeg-$(version_of "$ffmpeg_package")_openh264-$(version_of "$openh264_package")"
key+="_dav1d-$(version_of "$dav1d_package")_$options_hash"
cache="${MERVO_FFMPEG_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/mervo-studio/windows-ffmpeg}"
out="$cache/$key"
if [ "${1:-}" = --folder ]; then
  echo "$out"
  exit 0
fi
mkdir -p "$cache"

exec 9>"$cache/.lock"
flock 9
if [ ! -f "$out/BUILD.txt" ]; then
  echo "windows-ffmpeg: building $key (once per machine)" >&2
  started=$SECONDS
  work="$cache/$key.building"
  rm -rf "$work"
  mkdir -p "$work/sources" "$work/libs" "$work/out"
  for recipe in openh264 dav1d ffmpeg; do
    package_var="${recipe}_package"
    files_var="${recipe}_files[@]"
    debian_source "${!package_var}" "$work/sources" "${!files_var}"
    debian_unpack "$work/sources" "$recipe" "$work/$recipe"
  done
  build_openh264 "$work/openh264" "$work/libs"
  build_dav1d "$work/dav1d" "$work/libs"
  build_ffmpeg "$work/ffmpeg" "$work/out" "$work/libs"
  cp "$work/libs/licences/"* "$work/out/licences/"
  {
    echo "FFmpeg for Mervo Studio on Windows: ffmpeg.exe and ffprobe.exe, built with MinGW-w64"
    echo "($($mingw-gcc-posix --version | head -1)) from Debian 12's source packages, as they"
    echo "were downloaded with apt-get source (Debian's patches applied):"
    for recipe in ffmpeg openh264 dav1d; do
      package_var="${recipe}_package"
      files_var="${recipe}_files"
      declare -n files="$files_var"
      echo "  ${!package_var}"
      for ((i = 0; i < ${#files[@]}; i += 2)); do echo "    ${files[i + 1]}  sha256 ${files[i]}"; done
      unset -n files
    done
    echo "from http://deb.debian.org/debian (pool/main/f/ffmpeg, pool/main/o/openh264,"
    echo "pool/main/d/dav1d); upstream: https://ffmpeg.org, https://github.com/cisco/openh264,"
    echo "https://code.videolan.org/videolan/dav1d."
    echo
    echo "FFmpeg is under the GNU LGPL 2.1 or later (licences/FFmpeg-*): it was configured"
    echo "without --enable-gpl and without --enable-nonfree. OpenH264 and dav1d are under the"
    echo "BSD 2-clause licence (licences/OpenH264-LICENSE.txt, licences/dav1d-COPYING.txt)."
    echo "Both programs are linked statically; FFmpeg's configure line was:"
    echo
    echo "  ./configure ${ffmpeg_configure[*]}"
    echo
    echo "OpenH264: make ${openh264_make[*]} install-static"
    echo "dav1d: meson setup --cross-file dav1d-cross.ini ${dav1d_options[*]}"
  } >"$work/out/BUILD.txt.part"
  mv "$work/out/BUILD.txt.part" "$work/out/BUILD.txt"
  rm -rf "$out"
  mv "$work/out" "$out"
  rm -rf "$work"
  # The CPU time of every program the build ran (the children's user and system time).
  cpu=$(times | tail -1 | awk '{ s = 0; for (i = 1; i <= 2; i++) { split($i, t, /[ms]/);
    s += t[1] * 60 + t[2] } printf "%d", s }')
  echo "windows-ffmpeg: built in $((SECONDS - started)) s, $cpu s of CPU" >&2
fi
echo "$out"
