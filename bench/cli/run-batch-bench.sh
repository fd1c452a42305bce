#!/usr/bin/env bash
# A batch of PAIRS five-second 720p H.264 pairs with brinmoss-diff --batch on this machine against
# the same pairs as brinmoss-diff runs one after another (each with --stats and --report, as the
# batch writes them); the two alternate, RUNS times each, medians and their ratio.
#   bench/cli/run-batch-bench.sh [BUILD_DIR]      (PAIRS=40 RUNS=3 by default)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
program="$build/cli/brinmoss-diff"
pairs="${PAIRS:-40}"
runs="${RUNS:-3}"
[ -x "$program" ] || { echo "build brinmoss-diff first in $build" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/brinmoss-batch-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

echo "making $pairs 720p pairs of 5 s..."
echo "name,video1,video2" > "$work/list.csv"
make_pair() {
  local i=$1
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=5" \
    -vf "hue=h=$((i * 9))" -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$work/a$i.mp4"
  # Every other pair differs for a second.
  local box="drawbox=x=100:y=100:w=200:h=200:color=white:t=fill:enable='between(t,2,3)*$((i % 2))'"
  ffmpeg -v error -y -i "$work/a$i.mp4" -vf "$box" -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$work/b$i.mp4"
}
for ((i = 0; i < pairs; i++)); do
  make_pair "$i" &
  if (( (i + 1) % 8 == 0 )); then wait; fi
  echo "p$i,$work/a$i.mp4,$work/b$i.mp4" >> "$work/list.csv"
done
wait

seconds() { date +%s.%N; }
batch_times=()
loop_times=()
for ((r = 1; r <= runs; r++)); do
  rm -rf "$work/batch" "$work/loop"
  start=$(seconds)
  "$program" -q --batch "$work/list.csv" --out-dir "$work/batch" || [ $? -eq 1 ]
  batch_times+=("$(echo "$(seconds) - $start" | bc)")

  start=$(seconds)
  for ((i = 0; i < pairs; i++)); do
    mkdir -p "$work/loop/p$i"
    "$program" -q --stats "$work/loop/p$i/stats.json" --report "$work/loop/p$i/report.html" \
      "$work/a$i.mp4" "$work/b$i.mp4" || [ $? -eq 1 ]
  done
  loop_times+=("$(echo "$(seconds) - $start" | bc)")
  echo "run $r: --batch ${batch_times[-1]} s, one after another ${loop_times[-1]} s"
done
for ((i = 0; i < pairs; i++)); do
  cmp -s "$work/batch/p$i/stats.json" "$work/loop/p$i/stats.json" || { echo "p$i: statistics differ" >&2; exit 1; }
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
batch=$(median "${batch_times[@]}")
loop=$(median "${loop_times[@]}")
echo "$pairs pairs, $(nproc) cores: --batch $batch s, one after another $loop s (medians of $runs)"
echo "ratio: $(echo "scale=3; $batch / $loop" | bc)"
