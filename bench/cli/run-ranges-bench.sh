#!/usr/bin/env bash
# One long pair split into ranges: a 60 s 1080p H.264 pair (a keyframe every 2 s) as SHARDS rows of
# one name, run as SHARDS shards at once (each given its share of the cores, as an array job's
# tasks on one machine would be) and then merged, against the whole pair run alone with --stats
# and --report. The two alternate, RUNS times each; medians, their ratio, and where the time goes:
# each shard's time (the last range has the most to skip when seeks are not exact) and the merge's.
#   bench/cli/run-ranges-bench.sh [BUILD_DIR]      (SHARDS=4 RUNS=3 SECONDS_LONG=60 by default)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
program="$build/cli/brinmoss-diff"
shards="${SHARDS:-4}"
runs="${RUNS:-3}"
length="${SECONDS_LONG:-60}"
[ -x "$program" ] || { echo "build brinmoss-diff first in $build" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/brinmoss-ranges-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

echo "making a ${length} s 1080p pair..."
ffmpeg -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=$length" \
  -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p "$work/a.mp4"
ffmpeg -v error -y -i "$work/a.mp4" \
  -vf "drawbox=x=300:y=200:w=400:h=300:color=white:t=fill:enable='between(t,14,16)+between(t,44,46)'" \
  -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p "$work/b.mp4"
frames=$((length * 25))
echo "name,video1,video2,from,to" > "$work/list.csv"
for ((s = 0; s < shards; s++)); do
  from=$((s * frames / shards))
  to=$(( (s + 1) * frames / shards ))
  [ "$s" -eq $((shards - 1)) ] && to=""
  echo "long,$work/a.mp4,$work/b.mp4,$from,$to" >> "$work/list.csv"
done

# Shard s gets cores s*C/N .. (s+1)*C/N-1 of this process's cores, as the batch shares them out.
cores=($(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | while IFS=- read a b; do seq "$a" "${b:-$a}"; done))
core_list() {
  local s=$1 n=${#cores[@]}
  local first=$((s * n / shards)) last=$(( (s + 1) * n / shards - 1 ))
  [ "$last" -lt "$first" ] && last=$first
  echo "${cores[@]:first:last-first+1}" | tr ' ' ','
}

seconds() { date +%s.%N; }
split_times=()
whole_times=()
merge_times=()
for ((r = 1; r <= runs; r++)); do
  rm -rf "$work/out" "$work/whole.json" "$work/whole.html"
  start=$(seconds)
  pids=()
  for ((s = 0; s < shards; s++)); do
    ( shard_start=$(seconds)
      taskset -c "$(core_list "$s")" "$program" -q -t 30 --batch "$work/list.csv" --out-dir "$work/out" \
        --shard "$s/$shards" || [ $? -eq 1 ]
      echo "$(echo "$(seconds) - $shard_start" | bc)" > "$work/shard$s.time" ) &
    pids+=($!)
  done
  wait "${pids[@]}"
  merge_start=$(seconds)
  "$program" -q --merge "$work/out" || [ $? -eq 1 ]
  merge_times+=("$(echo "$(seconds) - $merge_start" | bc)")
  split_times+=("$(echo "$(seconds) - $start" | bc)")
  shard_list=""
  for ((s = 0; s < shards; s++)); do shard_list+=" $(cat "$work/shard$s.time")"; done

  start=$(seconds)
  "$program" -q -t 30 --stats "$work/whole.json" --report "$work/whole.html" "$work/a.mp4" "$work/b.mp4" || [ $? -eq 1 ]
  whole_times+=("$(echo "$(seconds) - $start" | bc)")
  echo "run $r: $shards shards + merge ${split_times[-1]} s (shards:$shard_list s; merge ${merge_times[-1]} s), whole ${whole_times[-1]} s"
done
cmp -s "$work/whole.json" "$work/out/long/stats.json" || { echo "merged statistics differ from the whole run's" >&2; exit 1; }
cmp -s "$work/whole.html" "$work/out/long/report.html" || { echo "merged page differs from the whole run's" >&2; exit 1; }

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
split=$(median "${split_times[@]}")
whole=$(median "${whole_times[@]}")
merge=$(median "${merge_times[@]}")
echo "${length} s 1080p, $shards shards on ${#cores[@]} cores: split + merge $split s (merge $merge s), whole $whole s (medians of $runs)"
echo "ratio: $(echo "scale=3; $split / $whole" | bc)"
