#!/usr/bin/env bash
# Peak memory and time of brinmoss-diff -o with each codec of the difference video (MJPG,
# FFV1) on generated 1080p and 4K H.264 pairs; GNU time's maximum resident set size, each
# command RUNS times, medians. Each worker encodes on an encoder of its own, and an FFV1
# encoder holds far more than a Motion-JPEG one: these figures show what the budget for them leaves.
#   bench/cli/run-codec-memory.sh [BUILD_DIR]      (FRAMES=60 RUNS=3 by default)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
program="$build/cli/brinmoss-diff"
frames="${FRAMES:-60}"
runs="${RUNS:-3}"
[ -x "$program" ] || { echo "build brinmoss-diff first in $build" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "GNU time is needed (apt-get install time)" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/brinmoss-codec-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

sizes=(1920x1080 3840x2160)
for size in "${sizes[@]}"; do
  echo "making a $size H.264 pair of $frames frames..."
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=$size:rate=25" -frames:v "$frames" \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$work/$size-a.mp4"
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=$size:rate=25" -frames:v "$frames" \
    -vf "drawbox=x=100:y=100:w=300:h=300:color=white:t=fill" -c:v libx264 -preset ultrafast \
    -pix_fmt yuv420p "$work/$size-b.mp4"
done

names=()
for size in "${sizes[@]}"; do
  for codec in MJPG FFV1; do
    names+=("$size-$codec")
  done
done

for ((r = 1; r <= runs; r++)); do
  for name in "${names[@]}"; do
    size="${name%-*}"
    codec="${name##*-}"
    # Exit status 1 means "differs"; only the figures count here.
    /usr/bin/time -q -f "%M %e" -o "$work/$name.one" "$program" -q --codec "$codec" -o "$work/diff.avi" \
      "$work/$size-a.mp4" "$work/$size-b.mp4" >/dev/null 2>&1 || true
    cat "$work/$name.one" >>"$work/$name.figures"
  done
done

median() { sort -n -k"$2" "$work/$1.figures" | awk -v k="$2" '{v[NR]=$k} END {print v[int((NR+1)/2)]}'; }
printf '\n%-20s %14s %10s\n' "size-codec" "peak MB" "seconds"
for name in "${names[@]}"; do
  printf '%-20s %14.0f %10s\n' "$name" "$(awk -v k="$(median "$name" 1)" 'BEGIN {print k / 1024}')" "$(median "$name" 2)"
done
