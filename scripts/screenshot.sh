#!/usr/bin/env bash
# Takes the README's screenshot: the dialog after a finished job, on a virtual display.
#   scripts/screenshot.sh [OUTPUT.png]     (default docs/dialog.png)
# Installs what is missing and builds first, like run.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BRINMOSS_BUILD_DIR:-$top/build}"
target=${1:-$top/docs/dialog.png}
target=$(cd "$(dirname "$target")" && pwd)/$(basename "$target")

bash "$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target Brinmoss brinmoss_video_tool -j "$(nproc)"

source "$top/scripts/wine-session.sh"
find_wine_tools || { echo "Wine not found" >&2; exit 1; }
work="$build/screenshot"
rm -rf "$work"
mkdir -p "$work/program"
trap stop_wine_session EXIT
create_wine_prefix "$work/wineprefix"
start_xvfb "$work"

video_tool="$build/tests/shell/brinmoss_video_tool"
"$video_tool" write "$work/video1.avi" 320 240 25 50 220 160 40 220 160 40
"$video_tool" write "$work/video2.avi" 320 240 25 50 220 160 40 40 60 200
cp "$build/shell/Brinmoss.exe" "$build/shell/Brinmoss.exe.so" "$work/program/"

"$work/program/Brinmoss.exe" &
dialog=$(wait_for_window '^Brinmoss$' 60) || { echo "the dialog did not appear" >&2; exit 1; }
use_dialog_window "$dialog"
click_video1_box; type_into_focus "$(dos_path "$work/video1.avi")"
click_video2_box; type_into_focus "$(dos_path "$work/video2.avi")"
click_tolerance_box; type_into_focus "30"
click_ok_button
box=$(wait_for_window '^処理完了しました' 120) || { echo "the job did not finish" >&2; exit 1; }
dismiss_message_box "$box"
wait_for_window_gone "$box" 30
mkdir -p "$(dirname "$target")"
import -window "$dialog" "$target"
click_cancel_button
echo "wrote $target"
