#!/usr/bin/env bash
# Reading speed and memory: brinmoss-diff --stats (which reads both inputs, compares and writes a
# line per frame pair) against two ffmpeg processes decoding the same two files to bgr24 at once,
# and against this machine's decoding limit (the pair cut into its GOPs, each decoded to bgr24 by
# its own one-threaded ffmpeg, as many at once as there are cores). Side by side, alternating,
# RUNS times each; medians of the time and of the peak resident memory.
#   bench/run-reader-bench.sh [BUILD_DIR [BASELINE_BUILD_DIR]]
#   RUNS=5  PAIRS="60s 300 720p 4k"  CORES="all 2 4" (pinned with taskset)  LIMIT=1 (the limit)
#   CODEC=h264 (or hevc: the pairs encoded with x265, whose inputs are read in order through
#   their stretches)
# 60s: 60 s of 1080p at 30 fps, a keyframe every 2 s; 300: 300 frames of 1080p with x264's
# default keyframe interval (as bench/cli makes them); 720p: the same at 1280x720; 4k: 10 s of
# 2160p, a keyframe every 2 s; 5min: 5 minutes of 1080p, a keyframe every 2 s (for memory).
# A baseline build (another checkout's) is timed beside it; BASELINE_BUILD_DIR "frames" times this
# build reading frame by frame (BRINMOSS_DIFF_READING=frames) beside it reading as it chooses.
# MODES="stats output report metrics align" (default stats) times each of those runs, ours and the
# baseline's alternating: --stats; -o diff.avi; --stats with --report; --stats with --metrics
# psnr,ssim; --stats with --align. The two ffmpeg and the limit are timed with stats only.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
baseline="${2:-}"
program="$build/cli/brinmoss-diff"
runs="${RUNS:-5}"
read -r -a pairs <<<"${PAIRS:-60s 300 720p 4k}"
read -r -a corecounts <<<"${CORES:-all 2 4}"
read -r -a modes <<<"${MODES:-stats}"
[ -x "$program" ] || { echo "build brinmoss-diff first in $build" >&2; exit 2; }
baseline_program=()
if [ "$baseline" = frames ]; then
  baseline_program=(env BRINMOSS_DIFF_READING=frames "$program")
elif [ -n "$baseline" ]; then
  [ -x "$baseline/cli/brinmoss-diff" ] || { echo "no brinmoss-diff in $baseline" >&2; exit 2; }
  baseline_program=("$baseline/cli/brinmoss-diff")
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/brinmoss-reader-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

make_pair() {  # name size frames keyframe-interval (empty: the encoder's own)
  local gop=() encoder=(-c:v libx264 -preset veryfast -crf 18)
  [ -n "$4" ] && gop=(-g "$4" -keyint_min "$4")
  if [ "${CODEC:-h264}" = hevc ]; then
    local keys=""
    [ -n "$4" ] && keys=":keyint=$4:min-keyint=$4"
    encoder=(-c:v libx265 -preset ultrafast -crf 18 -tag:v hvc1 -x265-params "log-level=none$keys")
    gop=()
  fi
  for side in a b; do
    local box=()
    [ "$side" = b ] && box=(-vf "drawbox=x=100:y=100:w=200:h=150:color=white:t=fill:enable='between(n,100,159)'")
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$2:rate=30" -frames:v "$3" "${box[@]}" \
      "${encoder[@]}" -pix_fmt yuv420p "${gop[@]}" "$work/$1-$side.mp4"
  done
}

median() { sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
# Seconds and peak resident kilobytes of a command, whatever its exit status (brinmoss-diff
# exits 1 on differences), on the cores given.
measure() {  # pin-list command...
  local pin=$1; shift
  local runner=()
  [ "$pin" = all ] || runner=(taskset -c "$pin")
  # Quiet: else GNU time writes "Command exited with non-zero status 1" into the file too, which
  # the medians below would count as a figure of 0 (halving brinmoss-diff's, which exits 1).
  /usr/bin/time -q -f '%e %M' -o "$work/time" "${runner[@]}" "$@" >/dev/null 2>&1 || true
  cat "$work/time"
}
decode_both() {
  ffmpeg -nostdin -v error -threads 0 -i "$1" -pix_fmt bgr24 -f null - &
  ffmpeg -nostdin -v error -threads 0 -i "$2" -pix_fmt bgr24 -f null - &
  wait
}
# Every GOP of both inputs decoded on its own one-threaded ffmpeg, cores at once.
decode_limit() {  # cores gop-folder
  find "$2" -name '*.mp4' -print0 |
    xargs -0 -P "$1" -I{} ffmpeg -nostdin -v error -threads 1 -i {} -pix_fmt bgr24 -f null -
}
export -f decode_limit 2>/dev/null || true

for pair in "${pairs[@]}"; do
  case "$pair" in
    60s) make_pair "$pair" 1920x1080 1800 60 ;;
    5min) make_pair "$pair" 1920x1080 9000 60 ;;
    300) make_pair "$pair" 1920x1080 300 "" ;;
    720p) make_pair "$pair" 1280x720 300 "" ;;
    4k) make_pair "$pair" 3840x2160 300 60 ;;
    *) echo "unknown pair $pair" >&2; exit 2 ;;
  esac
  a="$work/$pair-a.mp4" b="$work/$pair-b.mp4"
  gops="$work/$pair-gops"
  mkdir -p "$gops"
  for side in a b; do
    ffmpeg -nostdin -v error -i "$work/$pair-$side.mp4" -c copy -f segment -segment_time 0.01 \
      -reset_timestamps 1 "$gops/$side-%05d.mp4"
  done
  for cores in "${corecounts[@]}"; do
    pin=all count=$(nproc)
    [ "$cores" = all ] || { pin="0-$((cores - 1))"; count=$cores; }
    for mode in "${modes[@]}"; do
      case "$mode" in
        stats) options=(--stats "$work/stats.csv") ;;
        output) options=(-o "$work/diff.avi") ;;
        report) options=(--stats "$work/stats.csv" --report "$work/report.html") ;;
        metrics) options=(--metrics psnr,ssim --stats "$work/stats.csv") ;;
        align) options=(--align --stats "$work/stats.csv") ;;
        *) echo "unknown mode $mode" >&2; exit 2 ;;
      esac
      : >"$work/ours"; : >"$work/base"; : >"$work/ffmpeg"; : >"$work/limit"
      for ((i = 0; i < runs; i++)); do
        measure "$pin" "$program" -q "${options[@]}" "$a" "$b" >>"$work/ours"
        [ -z "$baseline" ] || measure "$pin" "${baseline_program[@]}" -q "${options[@]}" "$a" "$b" >>"$work/base"
        if [ "$mode" = stats ]; then
          measure "$pin" bash -c "$(declare -f decode_both); decode_both $a $b" >>"$work/ffmpeg"
          [ "${LIMIT:-1}" = 0 ] || measure "$pin" bash -c "$(declare -f decode_limit); decode_limit $count $gops" >>"$work/limit"
        fi
      done
      ours_s=$(cut -d' ' -f1 "$work/ours" | median)
      ours_mb=$(echo "$(cut -d' ' -f2 "$work/ours" | median) / 1024" | bc -l)
      line=$(printf '%-5s %-3s cores: %-8s %6.2f s %5.0f MB' "$pair" "$cores" "$mode" "$ours_s" "$ours_mb")
      if [ "$mode" = stats ]; then
        ffmpeg_s=$(cut -d' ' -f1 "$work/ffmpeg" | median)
        line+=$(printf ' | two ffmpeg %6.2f s %5.0f MB (ratio %.2f)' "$ffmpeg_s" \
          "$(echo "$(cut -d' ' -f2 "$work/ffmpeg" | median) / 1024" | bc -l)" "$(echo "$ours_s / $ffmpeg_s" | bc -l)")
        if [ "${LIMIT:-1}" != 0 ]; then
          limit_s=$(cut -d' ' -f1 "$work/limit" | median)
          line+=$(printf ' | limit %6.2f s (ratio %.2f)' "$limit_s" "$(echo "$ours_s / $limit_s" | bc -l)")
        fi
      fi
      if [ -n "$baseline" ]; then
        base_s=$(cut -d' ' -f1 "$work/base" | median)
        base_mb=$(echo "$(cut -d' ' -f2 "$work/base" | median) / 1024" | bc -l)
        line+=$(printf ' | baseline %6.2f s %5.0f MB (time ratio %.2f, memory ratio %.2f)' "$base_s" "$base_mb" \
          "$(echo "$ours_s / $base_s" | bc -l)" "$(echo "$ours_mb / $base_mb" | bc -l)")
      fi
      echo "$line"
    done
  done
done
