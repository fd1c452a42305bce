#!/usr/bin/env bash
# Opens the dialog program under Wine on your display: installs what is missing, builds, runs.
# The program's output, Output.avi, lands beside Brinmoss.exe in the build folder.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BRINMOSS_BUILD_DIR:-$top/build}"

no_display() {
  echo "No X display to open the dialog on: $1." >&2
  echo "Run this from a graphical session, or under a virtual one: xvfb-run -a scripts/run.sh" >&2
  exit 1
}
[ -n "${DISPLAY:-}" ] || no_display "DISPLAY is not set"

bash "$top/scripts/install-deps.sh"
xdpyinfo >/dev/null 2>&1 || no_display "cannot connect to DISPLAY=$DISPLAY"

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target Brinmoss -j "$(nproc)"

source "$top/scripts/wine-session.sh"
find_wine_tools || { echo "Wine was not found after installing it" >&2; exit 1; }
# A prefix of its own under the build folder; ja_JP.UTF-8 gives the program code page 932.
prefix="$build/wineprefix"
if [ ! -f "$prefix/system.reg" ]; then
  echo "creating a Wine prefix in $prefix"
  create_wine_prefix "$prefix"
fi
use_wine_prefix "$prefix"
prepare_wine_prefix "$prefix"  # a prefix made by an earlier version may lack some of it
exec "$build/shell/Brinmoss.exe"
