#!/usr/bin/env bash
# Peak memory and time of brinmoss-diff on a pair of large RGBA PNG stills (a box differs),
# without an output and with -o diff.png, measured by GNU time -v.
#   bench/cli/run-large-still-bench.sh [BUILD_DIR]     (SIDE=32768 by default; RUNS=1)
# The pair takes about 260 MB of disk at 32768 x 32768 and the difference image about 700 MB.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
side="${SIDE:-32768}"
runs="${RUNS:-1}"
program="$build/cli/brinmoss-diff"
maker="$build/bench/cli/make_large_still"
[ -x "$program" ] && [ -x "$maker" ] || { echo "build brinmoss-diff and make_large_still first in $build" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "GNU time is needed: scripts/install-bench-deps.sh" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/brinmoss-large-still.XXXXXX")"
trap 'rm -rf "$work"' EXIT

echo "making a ${side}x${side} RGBA PNG pair..."
"$maker" "$work/a.png" "$side"
"$maker" "$work/b.png" "$side" box
ls -l "$work"/a.png "$work"/b.png | awk '{print "  " $5 " bytes  " $9}'

measure() {
  local label="$1"; shift
  for run in $(seq "$runs"); do
    set +e
    /usr/bin/time -v "$program" "$@" > /dev/null 2> "$work/time.txt"
    local status=$?
    set -e
    local peak wall
    peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time.txt")
    printf '%-28s run %d: exit %d, peak %8.1f MiB, wall %s\n' "$label" "$run" "$status" "$(echo "$peak / 1024" | bc -l)" "$wall"
  done
}

measure "compare only" "$work/a.png" "$work/b.png"
measure "compare, -o diff.png" -o "$work/diff.png" "$work/a.png" "$work/b.png"
ls -l "$work/diff.png" | awk '{print "  difference image: " $5 " bytes"}'
