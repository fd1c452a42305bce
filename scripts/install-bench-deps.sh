#!/usr/bin/env bash
# Installs what the command-line benchmarks (bench/cli) compare against, and only what is missing:
# Python with OpenCV and NumPy, ImageMagick, ffmpeg, and odiff from npm into build-bench-tools/.
# Not part of the test path: scripts/install-deps.sh alone is enough to build and test.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
tools="${BENCH_TOOLS_DIR:-$root/build-bench-tools}"

packages=(
  python3-opencv python3-numpy   # the rule as a Python script would write it
  imagemagick                    # compare -metric AE -fuzz
  ffmpeg                         # fixtures and the filter-graph rival
  time bc                        # peak memory of the large-still benchmark (GNU time -v)
  hyperfine                      # the still-pair benchmark
)
# odiff-bin comes from npm; a Node.js that is already there brings its own npm.
command -v npm >/dev/null 2>&1 || packages+=(npm)

bash "$root/scripts/install-deps.sh" "${packages[@]}"

# odiff-bin ships its native binary inside the npm package.
if [ ! -x "$tools/node_modules/.bin/odiff" ]; then
  mkdir -p "$tools"
  npm install --prefix "$tools" --no-audit --no-fund --silent odiff-bin@4
fi
echo "bench tools ready in $tools"
