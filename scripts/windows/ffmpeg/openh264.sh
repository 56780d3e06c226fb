# Sourced by build.sh: OpenH264 (H.264 encoder, BSD-2-Clause) as a static library.
openh264_package="openh264=2.3.1+dfsg-3+deb12u2"
openh264_files=(
  ab0232d6f1cba01441fde3785a50923839a99bd9ce7abbe8d377e282a72315c8 openh264_2.3.1+dfsg-3+deb12u2.dsc
  87124d0eb5d86ea78c59bab916ecdc3d9dfa752ce6bf73a609bbb98db7d96383 openh264_2.3.1+dfsg.orig.tar.xz
  8d749166ec936dd757eed56a3157167bee5ab95511d5726cc2d87ffca2069bb0 openh264_2.3.1+dfsg-3+deb12u2.debian.tar.xz
)
# The make variables of the build (part of the cache key).
openh264_make=(OS=mingw_nt ARCH=x86_64 "CC=$mingw-gcc-posix" "CXX=$mingw-g++-posix" "AR=$mingw-ar"
  CFLAGS_OPT=-O2 BUILDTYPE=Release)

# build_openh264 <source> <prefix>: builds in <source>, installs into <prefix>.
build_openh264() {
  make -C "$1" -j"$jobs" "${openh264_make[@]}" "PREFIX=$2" install-static >/dev/null
  install -D -m 644 "$1/LICENSE" "$2/licences/OpenH264-LICENSE.txt"
}
