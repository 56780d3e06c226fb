# Sourced by build.sh: dav1d (AV1 decoder, BSD-2-Clause) as a static library, through meson and
# the cross file beside this script.
dav1d_package="dav1d=1.0.0-2+deb12u1"
dav1d_files=(
  590dba7fc0ce89cac8bdfbd2cd54594d65dff8b0b4becad1f558e033dd506cb4 dav1d_1.0.0-2+deb12u1.dsc
  51737db7e4897e599684f873a4725176dd3c779e639411d7c4fce134bb5ebb82 dav1d_1.0.0.orig.tar.xz
  ae53e2bda2a18275cc66570194fced9b9681df2b3b8e041586a26a59d69a727e dav1d_1.0.0-2+deb12u1.debian.tar.xz
)
# meson's options (part of the cache key).
dav1d_options=(--buildtype=release --default-library=static -Denable_tools=false
  -Denable_tests=false -Denable_examples=false -Dlogging=false)

# build_dav1d <source> <prefix>: builds in <source>/build, installs into <prefix>.
build_dav1d() {
  meson setup "$1/build" "$1" --cross-file "$here/dav1d-cross.ini" --prefix="$2" \
    --libdir=lib "${dav1d_options[@]}" >/dev/null
  ninja -C "$1/build" -j"$jobs" install >/dev/null
  install -D -m 644 "$1/COPYING" "$2/licences/dav1d-COPYING.txt"
}
