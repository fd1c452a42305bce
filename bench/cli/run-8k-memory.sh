#!/usr/bin/env bash
# Peak memory of brinmoss-diff on an 8K H.264 clip compared with itself, against ffmpeg decoding
# the same two inputs; GNU time's maximum resident set size, each command RUNS times, medians.
#   bench/cli/run-8k-memory.sh [BUILD_DIR]      (FRAMES=30 RUNS=3 by default)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
program="$build/cli/brinmoss-diff"
frames="${FRAMES:-30}"
runs="${RUNS:-3}"
[ -x "$program" ] || { echo "build brinmoss-diff first in $build" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "GNU time is needed (apt-get install time)" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/brinmoss-8k-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

echo "making a 7680x4320 H.264 clip of $frames frames..."
ffmpeg -v error -y -f lavfi -i "testsrc2=size=7680x4320:rate=30" -frames:v "$frames" \
  -c:v libx264 -preset ultrafast -crf 20 -pix_fmt yuv420p "$work/8k.mp4"

names=(ffmpeg_decode_both diff_stats diff_output)
command_of() {
  case "$1" in
    ffmpeg_decode_both) echo "ffmpeg -v error -i $work/8k.mp4 -i $work/8k.mp4 -map 0:v -map 1:v -f null -" ;;
    diff_stats) echo "$program -q $work/8k.mp4 $work/8k.mp4" ;;
    diff_output) echo "$program -q -o $work/diff.avi $work/8k.mp4 $work/8k.mp4" ;;
  esac
}

for ((r = 1; r <= runs; r++)); do
  for name in "${names[@]}"; do
    read -r -a words <<<"$(command_of "$name")"
    # Exit status 1 would mean "differs"; only the figures count here.
    /usr/bin/time -q -f "%M %e" -o "$work/$name.one" "${words[@]}" >/dev/null 2>&1 || true
    cat "$work/$name.one" >>"$work/$name.figures"
  done
done

median() { sort -n -k"$2" "$work/$1.figures" | awk -v k="$2" '{v[NR]=$k} END {print v[int((NR+1)/2)]}'; }
printf '\n%-20s %14s %10s\n' command "peak MB" "seconds"
declare -A peak
for name in "${names[@]}"; do
  peak[$name]=$(median "$name" 1)
  printf '%-20s %14.0f %10s\n' "$name" "$(awk -v k="${peak[$name]}" 'BEGIN {print k / 1024}')" "$(median "$name" 2)"
done
echo
echo "statistics only / ffmpeg decoding both: $(awk -v a="${peak[diff_stats]}" -v b="${peak[ffmpeg_decode_both]}" 'BEGIN {printf "%.2f", a / b}')x"
echo "with -o / ffmpeg decoding both:         $(awk -v a="${peak[diff_output]}" -v b="${peak[ffmpeg_decode_both]}" 'BEGIN {printf "%.2f", a / b}')x"
