#!/usr/bin/env bash
# Builds dist/Brinmoss.exe, the self-contained 32-bit Windows program, on Debian 12.
#
# FFmpeg and OpenCV come from Debian's own source packages (apt-get source) and are cross-built once
# as static libraries for i686-w64-mingw32, with only the parts the program uses. The result is kept
# outside the clone, in a folder named after the source versions and the build configuration, so a
# second run (or another clone on the same machine) rebuilds nothing. The program is then built with
# the project's CMake and its MinGW toolchain file, and linked statically: the exe needs no DLL
# besides those every Windows has.
#
#   scripts/build-windows.sh
#   BRINMOSS_WINDOWS_CACHE     where the cross-built libraries are kept (~/.cache/brinmoss/windows)
#   BRINMOSS_WINDOWS_BUILD_DIR the program's build folder (build-windows in the clone)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cache=${BRINMOSS_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brinmoss/windows}
build=${BRINMOSS_WINDOWS_BUILD_DIR:-$top/build-windows}
toolchain=$top/cmake/toolchain-mingw32.cmake
host=i686-w64-mingw32
jobs=$(nproc)

say() { echo "build-windows: $*"; }

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

bash "$top/scripts/install-deps.sh"

# ---- Debian's sources: apt-get source needs a deb-src entry, which a fresh Debian 12 lacks.
has_deb_src() {
  grep -qs '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list ||
    grep -qsi '^[[:space:]]*Types:.*deb-src' /etc/apt/sources.list.d/*.sources
}
if ! has_deb_src; then
  say "adding deb-src entries for bookworm main"
  # The security suite too, so that the sources match the installed FFmpeg's security fixes.
  "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/debian-src.sources >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q
elif [ -z "$(apt-cache showsrc ffmpeg 2>/dev/null)" ]; then
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q  # entry present, lists not fetched yet
fi

# The version apt-get source would fetch, from the name of its .dsc file.
source_version() {
  apt-get source --print-uris -qq "$1" | sed -n "s/^'[^']*' $1_\(.*\)\.dsc .*/\1/p"
}
ffmpeg_version=$(source_version ffmpeg)
opencv_version=$(source_version opencv)
[ -n "$ffmpeg_version" ] && [ -n "$opencv_version" ] ||
  { echo "build-windows: apt-get source knows no ffmpeg or opencv source package" >&2; exit 1; }

# ---- What is built: everything that changes the libraries is part of the cache key below.

# FFmpeg: the file protocol, the demuxers and decoders for the videos the dialog reads (avi, mov,
# mp4, wmv, mkv/webm, MPEG transport streams, animated PNG), the scaler that converts their frames,
# and the encoders and muxer the difference writers use. zlib (MinGW's) is for PNG.
ffmpeg_options=(
  --target-os=mingw32 --arch=x86 --cross-prefix=$host- --enable-cross-compile
  --cc=$host-gcc-posix --cxx=$host-g++-posix
  --disable-programs --disable-doc --disable-shared --enable-static --disable-debug
  --disable-autodetect --enable-w32threads --disable-network --enable-zlib
  --disable-everything --disable-avdevice --disable-avfilter --disable-postproc --enable-swscale
  --enable-protocol=file
  --enable-demuxer=avi,mov,matroska,asf,mpegts,mpegps,apng
  --enable-decoder=h264,hevc,mpeg4,msmpeg4v1,msmpeg4v2,msmpeg4v3,wmv1,wmv2,wmv3,vc1
  --enable-decoder=mpeg1video,mpeg2video,h263,mjpeg,ffv1,rawvideo,vp8,vp9,png,apng
  --enable-parser=h264,hevc,mpeg4video,mpegvideo,h263,vc1,mjpeg,vp8,vp9,png
  --enable-bsf=h264_mp4toannexb,hevc_mp4toannexb
  --enable-encoder=mjpeg,ffv1,rawvideo
  --enable-muxer=avi
)

# OpenCV: its core alone (the frame type and its operations); videos are read and written with FFmpeg
# directly. Debian's source carries no bundled third-party code, so zlib is MinGW's and every
# optional dependency is off.
opencv_options=(
  -DBUILD_SHARED_LIBS=OFF -DBUILD_LIST=core
  -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_opencv_apps=OFF
  -DBUILD_DOCS=OFF -DBUILD_JAVA=OFF -DBUILD_opencv_python2=OFF -DBUILD_opencv_python3=OFF
  -DBUILD_ZLIB=OFF -DZLIB_LIBRARY=/usr/$host/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$host/include
  -DWITH_FFMPEG=OFF
  -DWITH_MSMF=OFF -DWITH_DSHOW=OFF -DWITH_OBSENSOR=OFF -DWITH_GSTREAMER=OFF -DWITH_1394=OFF
  -DWITH_OPENCL=OFF -DWITH_IPP=OFF -DWITH_ITT=OFF -DWITH_EIGEN=OFF -DWITH_LAPACK=OFF
  -DWITH_PROTOBUF=OFF -DWITH_ADE=OFF -DWITH_QUIRC=OFF -DWITH_WIN32UI=OFF -DWITH_VTK=OFF
  -DWITH_OPENEXR=OFF -DWITH_JPEG=OFF -DWITH_PNG=OFF -DWITH_TIFF=OFF -DWITH_WEBP=OFF
  -DWITH_JASPER=OFF -DWITH_OPENJPEG=OFF -DWITH_IMGCODEC_HDR=OFF -DWITH_IMGCODEC_SUNRASTER=OFF
  -DWITH_IMGCODEC_PXM=OFF -DWITH_IMGCODEC_PFM=OFF -DWITH_DIRECTX=OFF -DWITH_VA=OFF
  -DOPENCV_GENERATE_PKGCONFIG=OFF -DINSTALL_CREATE_DISTRIB=OFF -DCMAKE_BUILD_TYPE=Release
)

tools=$(dpkg-query -W -f='${Package} ${Version}\n' gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix \
        mingw-w64-i686-dev binutils-mingw-w64-i686 libz-mingw-w64-dev nasm)
key=$( { echo "$ffmpeg_version $opencv_version"; echo "$tools"
         printf '%s\n' "${ffmpeg_options[@]}" "${opencv_options[@]}"
         cat "$toolchain"; } | sha256sum | cut -c1-12)
prefix=$cache/ffmpeg-$ffmpeg_version-opencv-$opencv_version-$key

# ---- The libraries, unless a complete prefix for this key exists. One build at a time per cache.
mkdir -p "$cache"
exec 9>"$cache/lock"
flock -n 9 || { say "waiting for another build of the libraries"; flock 9; }
if [ -f "$prefix/complete" ]; then
  say "reusing $prefix"
else
  say "building FFmpeg $ffmpeg_version and OpenCV $opencv_version into $prefix"
  started=$SECONDS
  rm -rf "$prefix" "$prefix.work"
  work=$prefix.work
  mkdir -p "$work"
  (cd "$work" && apt-get source -qq ffmpeg opencv >sources.log 2>&1) || { cat "$work/sources.log" >&2; exit 1; }
  [ -f "$work/ffmpeg_$ffmpeg_version.dsc" ] && [ -f "$work/opencv_$opencv_version.dsc" ] ||
    { echo "build-windows: the source versions changed while fetching; run again" >&2; exit 1; }
  ffmpeg_source=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'ffmpeg-*')
  opencv_source=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'opencv-*')
  say "sources: $((SECONDS - started)) s"
  started=$SECONDS

  mkdir -p "$work/ffmpeg-build"
  (cd "$work/ffmpeg-build" &&
   "$ffmpeg_source/configure" --prefix="$prefix" "${ffmpeg_options[@]}" >configure.log 2>&1 ||
     { tail -n 40 configure.log ffbuild/config.log >&2; exit 1; }
   make -j"$jobs" >make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
   make install >>make.log 2>&1)
  say "FFmpeg: $((SECONDS - started)) s"
  started=$SECONDS

  cmake -S "$opencv_source" -B "$work/opencv-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DBRINMOSS_WINDOWS_DEPS="$prefix" \
        -DCMAKE_INSTALL_PREFIX="$prefix" "${opencv_options[@]}" >"$work/opencv-configure.log" 2>&1 ||
    { tail -n 40 "$work/opencv-configure.log" >&2; exit 1; }
  cmake --build "$work/opencv-build" -j "$jobs" >"$work/opencv-build.log" 2>&1 ||
    { tail -n 40 "$work/opencv-build.log" >&2; exit 1; }
  cmake --install "$work/opencv-build" >>"$work/opencv-build.log" 2>&1
  say "OpenCV: $((SECONDS - started)) s"

  rm -rf "$work"
  touch "$prefix/complete"
fi
flock -u 9

# ---- The program. A build folder configured on other libraries is configured afresh: CMake keeps
# what it found (pkg-config's results among them) in its cache.
mkdir -p "$build"
[ "$(cat "$build/libraries" 2>/dev/null)" = "$prefix" ] || rm -f "$build/CMakeCache.txt"
echo "$prefix" >"$build/libraries"
opencv_config=$(find "$prefix" -name OpenCVConfig.cmake -print -quit)
cmake -S "$top" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DBRINMOSS_WINDOWS_DEPS="$prefix" \
      -DOpenCV_DIR="$(dirname "$opencv_config")" -DCMAKE_BUILD_TYPE=Release >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j "$jobs" --target Brinmoss
mkdir -p "$top/dist"
# Stripped into a temporary name first: dist/Brinmoss.exe is either the old file or the new one.
"$host-strip" -o "$top/dist/Brinmoss.exe.part" "$build/shell/Brinmoss.exe"
mv -f "$top/dist/Brinmoss.exe.part" "$top/dist/Brinmoss.exe"
say "dist/Brinmoss.exe ($(stat -c %s "$top/dist/Brinmoss.exe") bytes)"
