#!/usr/bin/env bash
# Installs what the command-line benchmarks (bench/cli) compare against, and only what is missing:
# Python with OpenCV and NumPy, ImageMagick, ffmpeg, and odiff from npm into build-bench-tools/.
# Not part of the test path: scripts/install-deps.sh is enough to build and test.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
tools="${BENCH_TOOLS_DIR:-$root/build-bench-tools}"

packages=(
  python3-opencv python3-numpy   # the rule as a Python script would write it
  imagemagick                    # compare -metric AE -fuzz
  ffmpeg                         # fixtures and the filter-graph rival
)
# odiff-bin comes from npm; a Node.js that is already there brings its own npm.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# odiff-bin ships its native binary inside the npm package.
if [ ! -x "$tools/node_modules/.bin/odiff" ]; then
  mkdir -p "$tools"
  npm install --prefix "$tools" --no-audit --no-fund --silent odiff-bin@4
fi
echo "bench tools ready in $tools"
