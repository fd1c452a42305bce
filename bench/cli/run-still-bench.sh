#!/usr/bin/env bash
# brinmoss-diff on a 1080p still pair (PNG, and JPEG), with and without a difference image
# (-o diff.png), timed by hyperfine side by side with an earlier build of the program, and the
# shared libraries each run loads (the video support is loaded only when an input needs it).
#   bench/cli/run-still-bench.sh [BUILD_DIR]     (RUNS=30; BASELINE=an earlier brinmoss-diff,
#                                                 its brinmoss-diff-video.so beside it)
# An earlier build: git worktree add /tmp/old REV && cmake -S /tmp/old -B /tmp/old/build
#   -DCMAKE_BUILD_TYPE=Release && cmake --build /tmp/old/build --target brinmoss-diff brinmoss-diff-video
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
runs="${RUNS:-30}"
baseline="${BASELINE:-}"
program="$build/cli/brinmoss-diff"
[ -x "$program" ] || { echo "build brinmoss-diff first in $build" >&2; exit 2; }
command -v hyperfine >/dev/null || { echo "hyperfine is needed: scripts/install-bench-deps.sh" >&2; exit 2; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed: scripts/install-bench-deps.sh" >&2; exit 2; }
[ -z "$baseline" ] || [ -x "$baseline" ] || { echo "BASELINE is no program: $baseline" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/brinmoss-still-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Two 1080p stills that differ in a box; the JPEGs 4:2:0, as cameras write them.
ffmpeg -loglevel error -f lavfi -i testsrc2=size=1920x1080 -frames:v 1 "$work/a.png"
ffmpeg -loglevel error -i "$work/a.png" -vf "drawbox=x=400:y=300:w=300:h=200:color=red:t=fill" "$work/b.png"
for still in a b; do
  ffmpeg -loglevel error -i "$work/$still.png" -pix_fmt yuvj420p -q:v 3 "$work/$still.jpg"
done

# The libraries a run maps, counted from the loader's own report.
libraries() {
  LD_DEBUG=files "$@" 2>&1 >/dev/null | grep -c 'calling init:' || true
}

compare() {
  local label="$1"; shift
  echo
  echo "== $label: $*"
  local commands=("$program $*")
  [ -z "$baseline" ] || commands=("$baseline $*" "${commands[@]}")
  for command in "${commands[@]}"; do
    # shellcheck disable=SC2086
    printf '  libraries loaded: %4d  %s\n' "$(libraries $command)" "${command%% *}"
  done
  hyperfine -N -i -w 3 -r "$runs" --style basic --export-json "$work/times.json" "${commands[@]}" 2>/dev/null \
    | grep -E 'Time \(mean|faster|±' || true
  python3 - "$work/times.json" <<'PYTHON'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
for result in results:
    print("  median %7.1f ms  min %7.1f ms  %s" % (result["median"] * 1e3, result["min"] * 1e3,
                                                 result["command"].split()[0]))
if len(results) == 2:
    print("  median ratio (earlier / this): %.2fx" % (results[0]["median"] / results[1]["median"]))
PYTHON
}

cd "$work"
compare "PNG pair, no output" a.png b.png
compare "PNG pair, -o diff.png" -o diff.png a.png b.png
compare "JPEG pair, no output" a.jpg b.jpg
compare "JPEG pair, -o diff.png" -o diff.png a.jpg b.jpg
