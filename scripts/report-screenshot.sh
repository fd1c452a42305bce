#!/usr/bin/env bash
# Takes the README's screenshot of a brinmoss-diff report: a real report of a generated pair,
# opened in headless chromium.
#   scripts/report-screenshot.sh [OUTPUT.png]     (default docs/report.png)
# Installs what is missing and builds first, like run.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BRINMOSS_BUILD_DIR:-$top/build}"
target=${1:-$top/docs/report.png}
target=$(cd "$(dirname "$target")" && pwd)/$(basename "$target")

bash "$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target brinmoss-diff -j "$(nproc)"

work="$(mktemp -d "${TMPDIR:-/tmp}/brinmoss-report-shot.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# Ten seconds of a test picture; video 2 has a box on 2.0-3.2 s and a smaller one on 6.0-6.6 s.
source="testsrc2=size=640x360:rate=25"
ffmpeg -v error -y -f lavfi -i "$source" -frames:v 250 -c:v ffv1 "$work/before.avi"
ffmpeg -v error -y -f lavfi -i "$source" -frames:v 250 -c:v ffv1 \
  -vf "drawbox=x=80:y=80:w=160:h=90:color=white:t=fill:enable='between(n,50,79)',drawbox=x=420:y=200:w=60:h=60:color=black:t=fill:enable='between(n,150,164)'" \
  "$work/after.avi"
(cd "$work" && "$build/cli/brinmoss-diff" -q --report report.html --ignore 0,0,200,36 before.avi after.avi) || [ $? -eq 1 ]

flags=(--headless --disable-gpu --no-first-run --disable-background-networking --disable-component-update
       --disable-sync --user-data-dir="$work/profile" --hide-scrollbars --window-size=1100,1500)
[ "$(id -u)" -ne 0 ] || flags+=(--no-sandbox)
(cd "$work" && chromium "${flags[@]}" --screenshot="$work/report.png" "file://$work/report.html" 2>/dev/null)
mkdir -p "$(dirname "$target")"
# A quarter of the page's colours keep the picture small; it still reads the same.
convert "$work/report.png" +dither -colors 128 "$target"
echo "wrote $target"
