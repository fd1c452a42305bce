#!/usr/bin/env bash
# Runs the job-pump benchmark on a virtual display in a fresh prefix under the build folder.
#   bench/shell/run-pump-bench.sh [BUILD_DIR] [WIDTH HEIGHT FRAMES REPETITIONS]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
shift || true
cmake --build "$build" --target brinmoss_pump_bench >/dev/null
source "$top/scripts/wine-session.sh"
find_wine_tools || { echo "Wine not found" >&2; exit 1; }
work="$build/bench/shell/run"
rm -rf "$work"
mkdir -p "$work"
trap stop_wine_session EXIT
create_wine_prefix "$work/wineprefix"
# No window manager here: keep the benchmark's windows unmanaged, or each closed box costs 2 s.
"$WINE_LOADER" reg add 'HKCU\Software\Wine\AppDefaults\pump_bench.exe\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
"$WINESERVER_PROGRAM" -w
start_xvfb "$work"
"$build/bench/shell/pump_bench.exe" "$work" "$@"
