#!/usr/bin/env bash
# Skipping: brinmoss-diff --offset N to the middle and to the end of a 60 s 1080p H.264 MP4 (a
# keyframe every 2 s) and 10 frames compared there, the MP4 (which seeks to the keyframe before
# frame N) against the same stream copied into Matroska (decoded from its start and dropped up
# to frame N), and the 10 frames at the start (--offset 0) as the floor. Side by side,
# alternating, RUNS times each; medians. On each set of cores in CORES (taskset): 4 cores by
# default, a batch row's share, where an input is decoded from its start, and every core, where
# inputs are decoded in segments (7 or more) and the MP4 starts its segments again at the one
# that holds the keyframe.
#   bench/run-seek-bench.sh [BUILD_DIR]     (RUNS=5, CORES="0-3 0-<last core>"; BASELINE=an earlier
#                                            brinmoss-diff, timed beside)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
program="$build/cli/brinmoss-diff"
runs="${RUNS:-5}"
core_sets="${CORES:-0-3 0-$(($(nproc) - 1))}"
baseline="${BASELINE:-}"
[ -x "$program" ] || { echo "build brinmoss-diff first in $build" >&2; exit 2; }
work="$(mktemp -d "${TMPDIR:-/tmp}/brinmoss-seek-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=30" -frames:v 1800 \
  -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p -g 60 -keyint_min 60 "$work/long.mp4"
ffmpeg -nostdin -v error -y -i "$work/long.mp4" -c copy "$work/long.mkv"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=30" -frames:v 10 \
  -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p "$work/ten.mp4"

median() { sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
# The time a command takes, whatever its exit status (brinmoss-diff exits 1 on differences).
seconds() { local start end; start=$(date +%s.%N); "$@" >/dev/null 2>&1 || true; end=$(date +%s.%N); echo "$end - $start" | bc; }
skip_and_compare() {  # program offset video
  taskset -c "$cores" "$1" -q --allow-length-mismatch --offset "$2" "$work/ten.mp4" "$3"
}

for cores in $core_sets; do
  echo "60 s of 1080p H.264, a keyframe every 2 s (1800 frames), on cores $cores, $runs runs each, medians:"
  for offset in 0 900 1790; do
    : >"$work/mp4"; : >"$work/mkv"; : >"$work/old"
    for ((i = 0; i < runs; i++)); do
      seconds skip_and_compare "$program" "$offset" "$work/long.mp4" >>"$work/mp4"
      seconds skip_and_compare "$program" "$offset" "$work/long.mkv" >>"$work/mkv"
      [ -n "$baseline" ] && seconds skip_and_compare "$baseline" "$offset" "$work/long.mp4" >>"$work/old"
    done
    mp4=$(median <"$work/mp4"); mkv=$(median <"$work/mkv")
    line=$(printf 'frame %4d + 10: MP4, seeking %6.2f s   Matroska, decoding up to the frame %6.2f s   ratio %5.1f' \
      "$offset" "$mp4" "$mkv" "$(echo "$mkv / $mp4" | bc -l)")
    [ -n "$baseline" ] && line+=$(printf '   baseline MP4 %6.2f s' "$(median <"$work/old")")
    echo "$line"
  done
done
