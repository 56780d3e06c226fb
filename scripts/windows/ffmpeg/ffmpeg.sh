# Sourced by build.sh: FFmpeg's ffmpeg.exe and ffprobe.exe, static, LGPL (no --enable-gpl, no
# --enable-nonfree), with the libraries that openh264.sh and dav1d.sh installed.
ffmpeg_package="ffmpeg=7:5.1.9-0+deb12u1"
ffmpeg_files=(
  055f82fca9a92f1d47216be2c2488d09373c7ca154806fbc36b0127c191d5104 ffmpeg_5.1.9-0+deb12u1.dsc
  d9b593bb2ba93d4b50f74177e0cdcd41747e708596367deed0c30348a71dd176 ffmpeg_5.1.9.orig.tar.xz
  71b20472ecd2764bc98e3229d34c0f7c8dcfe4a6cbacc23fd5604c23bac04632 ffmpeg_5.1.9-0+deb12u1.debian.tar.xz
)

# What the product's command lines need (src/media) and what people import from cameras, phones
# and screen recorders; nothing else. The protocols are those the command lines name (file, pipe
# for -progress pipe:2, and the crypto and data of their whitelist).
ffmpeg_components=(
  --disable-everything
  --enable-protocol=file,pipe,crypto,data
  # H.264 encoders in the product's order of preference (Quick Sync needs libmfx, which FFmpeg
  # 5.1 takes only from Intel's Media SDK; Debian's oneVPL source is not that API).
  --enable-mediafoundation --enable-encoder=h264_mf --enable-libopenh264 --enable-encoder=libopenh264
  --enable-encoder=aac,pcm_s16le,mpeg4,wrapped_avframe,rawvideo
  --enable-libdav1d --enable-decoder=libdav1d
  --enable-decoder=h264,hevc,vp8,vp9,prores,mpeg1video,mpeg2video,mpeg4,h263,msmpeg4v1,msmpeg4v2
  --enable-decoder=msmpeg4v3,wmv1,wmv2,wmv3,vc1,flv,mjpeg,dnxhd,theora,rawvideo,qtrle,hap
  --enable-decoder=aac,aac_latm,mp3,mp3float,mp2,opus,vorbis,flac,alac,ac3,eac3,wmav1,wmav2
  --enable-decoder=amrnb,amrwb,'pcm_*'
  --enable-demuxer=mov,matroska,avi,mpegts,mpegtsraw,mpegps,mpegvideo,mxf,wav,asf,flv,ogg,mp3
  --enable-demuxer=aac,ac3,eac3,flac,h264,hevc,m4v,amr,ivf,mjpeg,rawvideo
  --enable-muxer=mp4,mov,ipod,wav,matroska,null
  --enable-parser=h264,hevc,vp8,vp9,av1,mpeg4video,mpegvideo,mjpeg,dnxhd,vc1,h263,aac,aac_latm
  --enable-parser=mpegaudio,opus,vorbis,flac,ac3
  --enable-bsf=aac_adtstoasc,h264_mp4toannexb,hevc_mp4toannexb,extract_extradata,vp9_superframe
  --enable-bsf=null,setts
  --enable-filter=scale,format,aformat,aresample,adelay,atrim,asetpts,atempo,anull,null,setpts
  --enable-filter=trim,fps,setsar,pad,crop,transpose,hflip,vflip
  # The test clips made with ffmpeg.exe itself (-f lavfi testsrc2 / sine / nullsrc).
  --enable-indev=lavfi --enable-filter=testsrc,testsrc2,sine,nullsrc,anullsrc,color
)
ffmpeg_configure=(
  --target-os=mingw32 --arch=x86_64 --cross-prefix="$mingw-" --cc="$mingw-gcc-posix"
  --cxx="$mingw-g++-posix" --pkg-config=pkg-config --pkg-config-flags=--static
  --enable-static --disable-shared --extra-ldflags=-static --disable-autodetect --enable-w32threads
  --disable-debug --disable-doc --disable-ffplay --disable-network --disable-postproc
  "${ffmpeg_components[@]}"
)

# build_ffmpeg <source> <prefix> <libraries prefix>: builds in <source>, puts bin/ffmpeg.exe,
# bin/ffprobe.exe and the licence texts into <prefix>.
build_ffmpeg() {
  (cd "$1" && PKG_CONFIG_LIBDIR="$3/lib/pkgconfig" PKG_CONFIG_PATH="" \
    ./configure "${ffmpeg_configure[@]}" >"$1/configure.out" 2>&1) || {
    tail -30 "$1/configure.out" >&2
    tail -40 "$1/ffbuild/config.log" >&2
    return 1
  }
  make -C "$1" -j"$jobs" >/dev/null
  # The two programs alone (the libraries and headers are linked into them).
  install -D -m 755 -t "$2/bin" "$1/ffmpeg.exe" "$1/ffprobe.exe"
  "$mingw-strip" "$2/bin/ffmpeg.exe" "$2/bin/ffprobe.exe"
  install -D -m 644 "$1/COPYING.LGPLv2.1" "$2/licences/FFmpeg-COPYING.LGPLv2.1.txt"
  install -m 644 "$1/LICENSE.md" "$2/licences/FFmpeg-LICENSE.md"
}
