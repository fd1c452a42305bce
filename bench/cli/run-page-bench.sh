#!/usr/bin/env bash
# What the pages cost: a --report run on a ten-second 1080p H.264 pair (its page's size, its
# peak memory and time), and a batch of PAIRS 1080p still pairs (the index's size, the largest
# report, the batch's time). Run it for two builds to compare them.
#   bench/cli/run-page-bench.sh [BUILD_DIR]      (PAIRS=40 by default)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
program="$build/cli/brinmoss-diff"
pairs="${PAIRS:-40}"
[ -x "$program" ] || { echo "build brinmoss-diff first in $build" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/brinmoss-page-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

echo "making a 1080p pair of 10 s and $pairs 1080p still pairs..."
ffmpeg -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=10" -c:v libx264 -preset ultrafast \
  -pix_fmt yuv420p "$work/a.mp4"
ffmpeg -v error -y -i "$work/a.mp4" -vf "drawbox=x=300:y=200:w=400:h=300:color=red:t=fill:enable='between(t,2,5)'" \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$work/b.mp4"
echo "name,video1,video2" > "$work/list.csv"
for ((i = 0; i < pairs; i++)); do
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=1" -vf "hue=h=$((i * 9))" -frames:v 1 "$work/s$i.png"
  ffmpeg -v error -y -i "$work/s$i.png" -vf "drawbox=x=$((i * 20)):y=100:w=200:h=200:color=white:t=fill" "$work/t$i.png"
  echo "still$i,$work/s$i.png,$work/t$i.png" >> "$work/list.csv"
done

measure() {  # prints "peak KiB, seconds" of the command
  /usr/bin/time -q -f "%M %e" -o "$work/time" "$@" >/dev/null 2>&1 || true
  # The last line: a first one says when the command ended with a status other than 0.
  read -r kib seconds < <(tail -n 1 "$work/time")
  echo "$kib $seconds"
}
read -r kib seconds <<<"$(measure "$program" -q --report "$work/report.html" "$work/a.mp4" "$work/b.mp4")"
echo "1080p pair, 10 s: report $(stat -c %s "$work/report.html") bytes, peak $((kib / 1024)) MiB, $seconds s"
read -r kib seconds <<<"$(measure "$program" -q --batch "$work/list.csv" --out-dir "$work/out")"
largest=$(find "$work/out" -name report.html -printf '%s\n' | sort -n | tail -1)
echo "$pairs still pairs (1080p): index $(stat -c %s "$work/out/index.html") bytes, largest report $largest bytes," \
     "batch peak $((kib / 1024)) MiB, $seconds s"
