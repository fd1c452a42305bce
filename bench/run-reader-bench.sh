#!/usr/bin/env bash
# Reading speed: brinmoss-diff --stats (which reads both inputs, compares and writes a line per
# frame pair) against two ffmpeg processes decoding the same two files to bgr24 at once, as
# fast as FFmpeg decodes on its own. Side by side, alternating, RUNS times each; medians.
#   bench/run-reader-bench.sh [BUILD_DIR]     (RUNS=5; PAIRS="60s 300 4k" by default)
# 60s: 60 s of 1080p at 30 fps, a keyframe every 2 s; 300: 300 frames of 1080p with x264's
# default keyframe interval (as bench/cli makes them); 4k: 10 s of 2160p, a keyframe every 2 s.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
program="$build/cli/brinmoss-diff"
runs="${RUNS:-5}"
read -r -a pairs <<<"${PAIRS:-60s 300 4k}"
[ -x "$program" ] || { echo "build brinmoss-diff first in $build" >&2; exit 2; }
work="$(mktemp -d "${TMPDIR:-/tmp}/brinmoss-reader-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

make_pair() {  # name size frames keyframe-interval (empty: x264's own)
  local gop=()
  [ -n "$4" ] && gop=(-g "$4" -keyint_min "$4")
  for side in a b; do
    local box=()
    [ "$side" = b ] && box=(-vf "drawbox=x=100:y=100:w=200:h=150:color=white:t=fill:enable='between(n,100,159)'")
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$2:rate=30" -frames:v "$3" "${box[@]}" \
      -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p "${gop[@]}" "$work/$1-$side.mp4"
  done
}

median() { sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
# The time a command takes, whatever its exit status (brinmoss-diff exits 1 on differences).
seconds() { local start end; start=$(date +%s.%N); "$@" >/dev/null 2>&1 || true; end=$(date +%s.%N); echo "$end - $start" | bc; }
decode_both() {
  ffmpeg -nostdin -v error -threads 0 -i "$1" -pix_fmt bgr24 -f null - &
  ffmpeg -nostdin -v error -threads 0 -i "$2" -pix_fmt bgr24 -f null - &
  wait
}

for pair in "${pairs[@]}"; do
  case "$pair" in
    60s) make_pair "$pair" 1920x1080 1800 60 ;;
    300) make_pair "$pair" 1920x1080 300 "" ;;
    4k) make_pair "$pair" 3840x2160 300 60 ;;
    *) echo "unknown pair $pair" >&2; exit 2 ;;
  esac
  a="$work/$pair-a.mp4" b="$work/$pair-b.mp4"
  : >"$work/ours" ; : >"$work/ffmpeg"
  for ((i = 0; i < runs; i++)); do
    seconds "$program" -q --stats "$work/stats.csv" "$a" "$b" >>"$work/ours"
    seconds decode_both "$a" "$b" >>"$work/ffmpeg"
  done
  ours=$(median <"$work/ours"); theirs=$(median <"$work/ffmpeg")
  printf '%-4s brinmoss-diff --stats %6.2f s   two ffmpeg decoding at once %6.2f s   ratio %.2f\n' \
    "$pair" "$ours" "$theirs" "$(echo "$ours / $theirs" | bc -l)"
done
