#!/usr/bin/env bash
# Compile check of the Windows build with the 32-bit MinGW toolchain: every Win32 source compiled as
# the Windows build compiles it, the engine syntax-checked against the host's OpenCV headers, and the
# resource script compiled with windres.  windows-compile-check.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1 work=$2
cxx=i686-w64-mingw32-g++-posix   # the non-posix compiler lacks std::recursive_mutex, which OpenCV uses
windres=i686-w64-mingw32-windres
for tool in "$cxx" "$windres"; do
  command -v "$tool" >/dev/null || { echo "$tool not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
rm -rf "$work"
mkdir -p "$work"

common=(-std=c++17 -Wall -Wextra -Werror -I"$source_dir/shell" -I"$source_dir/engine" -I"$source_dir/resources")
for source in "$source_dir"/shell/*.cpp; do
  echo "compile $(basename "$source")"
  "$cxx" "${common[@]}" -finput-charset=UTF-8 -fexec-charset=CP932 -c "$source" \
         -o "$work/$(basename "$source" .cpp).o"
done

opencv_includes=()
for dir in /usr/include/opencv4 /usr/include/x86_64-linux-gnu/opencv4; do
  [ -d "$dir" ] && opencv_includes+=(-I"$dir")
done
# FFmpeg's headers, without the rest of the host's architecture folder (its C library headers).
mkdir -p "$work/ffmpeg-include"
for library in libavcodec libavformat libavutil libswscale; do
  for dir in /usr/include /usr/include/x86_64-linux-gnu; do
    [ -d "$dir/$library" ] && ln -sfn "$dir/$library" "$work/ffmpeg-include/$library"
  done
done
for source in "$source_dir"/engine/*.cpp; do
  echo "syntax-check $(basename "$source")"
  "$cxx" -std=c++17 -fsyntax-only -I"$source_dir/engine" "${opencv_includes[@]}" -I"$work/ffmpeg-include" "$source"
done
# With SSE2 on, as 32-bit MSVC has it by default, the rule's vector paths are compiled too.
echo "syntax-check frame_rule.cpp with SSE2"
"$cxx" -std=c++17 -msse2 -fsyntax-only -I"$source_dir/engine" "${opencv_includes[@]}" "$source_dir/engine/frame_rule.cpp"

echo "windres brinmoss.rc"
"$windres" -I"$source_dir/resources" -O coff -o "$work/brinmoss.res.o" "$source_dir/resources/brinmoss.rc"

# The Shift_JIS texts came out as Shift_JIS: "えらー" is 82 a6 82 e7 81 5b in code page 932.
od -An -v -tx1 "$work/outside_world.o" | tr -d ' \n' | grep -q "82a682e7815b" ||
  { echo "the error caption is not Shift_JIS in outside_world.o" >&2; exit 1; }
echo "Windows compile check passed"
