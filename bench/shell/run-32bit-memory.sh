#!/usr/bin/env bash
# The Windows program's memory on a 4K pair under 32-bit Wine: the dialog's job (OK click to the
# box) on two 3840x2160 H.264 takes of 240 frames with a keyframe every 30, run by the program as
# built (large-address-aware: 4 GB of address space under Wine, as on 64-bit Windows) and by a copy
# whose large-address-aware bit is cleared (2 GB, as on 32-bit Windows). For each: the box that
# ended the job (and an error box's text), the frames in Output.avi, the seconds, and the peaks of
# the process's committed address space (every mapping but the reserved, inaccessible ones: what
# Windows counts against the 2 GB, program and libraries included) and of its resident memory.
#   bench/shell/run-32bit-memory.sh [BUILD_DIR] [RUNS]
# CODEC=hevc: the takes encoded with x265 (read in order through their stretches) instead.
# WINDOWS_PROGRAM (default dist/Brinmoss.exe) and BASELINE_WINDOWS_PROGRAM (an earlier build of it,
# run beside it when given).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
runs=${2:-1}
source "$top/scripts/wine-session.sh"
find_wine_tools && find_wine32_loader || { echo "32-bit Wine not found" >&2; exit 1; }
work="$build/bench/shell/memory-32bit"
pairs="$build/bench/shell/job-pairs"   # kept between runs: making them takes a while
rm -rf "$work"
mkdir -p "$work/elsewhere" "$pairs"

name=4k240 encoder=(-c:v libx264 -preset veryfast -g 30 -keyint_min 30)
if [ "${CODEC:-h264}" = hevc ]; then
  name=4k240-hevc encoder=(-c:v libx265 -preset ultrafast -tag:v hvc1 -x265-params log-level=none:keyint=30:min-keyint=30)
fi
pair1="$pairs/$name-1.mp4" pair2="$pairs/$name-2.mp4"
if [ ! -f "$pair1" ] || [ ! -f "$pair2" ]; then
  for side in 1 2; do
    box=()
    [ $side = 1 ] || box=(-vf drawbox=x=400:y=600:w=480:h=360:color=red:t=fill)
    ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=3840x2160:rate=30 -frames:v 240 "${box[@]}" \
      -pix_fmt yuv420p "${encoder[@]}" "$pairs/$name-$side.partial.mp4"
    mv "$pairs/$name-$side.partial.mp4" "$pairs/$name-$side.mp4"
  done
fi

# $1 a PE file, $2 its copy without the large-address-aware flag (IMAGE_FILE_LARGE_ADDRESS_AWARE,
# 0x20 in the COFF header's Characteristics, 22 bytes after the "PE\0\0" that e_lfanew points to).
clear_large_address_aware() {
  cp "$1" "$2"
  python3 - "$2" <<'EOF'
import struct, sys
with open(sys.argv[1], 'r+b') as f:
    f.seek(0x3c)
    pe = struct.unpack('<I', f.read(4))[0]
    f.seek(pe + 22)
    flags = struct.unpack('<H', f.read(2))[0]
    f.seek(pe + 22)
    f.write(struct.pack('<H', flags & ~0x20))
EOF
}

programs=()   # name:folder
add_program() {  # $1 name, $2 the PE file
  mkdir -p "$work/$1-4gb" "$work/$1-2gb"
  cp "$2" "$work/$1-4gb/Brinmoss.exe"
  clear_large_address_aware "$2" "$work/$1-2gb/Brinmoss.exe"
  programs+=("$1-4gb" "$1-2gb")
}
add_program new "${WINDOWS_PROGRAM:-$top/dist/Brinmoss.exe}"
[ -z "${BASELINE_WINDOWS_PROGRAM:-}" ] || add_program baseline "$BASELINE_WINDOWS_PROGRAM"

bash "$top/tests/shell/make-prefix.sh" "$work/wineprefix" >/dev/null
use_wine_prefix "$work/wineprefix"
trap stop_wine_session EXIT
start_xvfb "$work"

# Follows process $1 until it ends; prints the peaks of its committed address space and of its
# resident memory, in MB.
follow_memory() {
  python3 - "$1" <<'EOF'
import sys, time
pid = sys.argv[1]
committed = resident = 0
while True:
    try:
        total = 0
        with open(f'/proc/{pid}/maps') as maps:
            for line in maps:
                span, perms = line.split()[:2]
                if perms.startswith('---'):
                    continue  # reserved, not committed
                start, end = span.split('-')
                total += int(end, 16) - int(start, 16)
        with open(f'/proc/{pid}/status') as status:
            for line in status:
                if line.startswith('VmHWM:'):
                    resident = max(resident, int(line.split()[1]) * 1024)
        committed = max(committed, total)
    except (FileNotFoundError, ProcessLookupError):
        break
    time.sleep(0.05)
print(f'{committed / 2**20:.0f} {resident / 2**20:.0f}')
EOF
}

now() { date +%s.%N; }

# One job: prints "seconds frames committed-MB resident-MB box-caption | text".
job() {
  local folder=$1 dialog box started ended caption text frames
  rm -f "$folder/Output.avi" "$work/program.log"
  (cd "$work/elsewhere" && WINEDEBUG=-all,+msgbox exec "$WINE32_LOADER" "$folder/Brinmoss.exe" 2>"$work/program.log") &
  local pid=$!
  follow_memory "$pid" >"$work/memory.txt" &
  local follower=$!
  dialog=$(wait_for_window '^Brinmoss$' 60) || { echo "no dialog" >&2; exit 1; }
  use_dialog_window "$dialog"
  click_video1_box; type_into_focus "$pair1"
  click_video2_box; type_into_focus "$pair2"
  click_tolerance_box; type_into_focus 30
  started=$(now)
  click_ok_button
  box=$(wait_for_window '^(処理完了しました　出力動画のパス↓|えらー)$' 1200 0.05) || { echo "no box" >&2; exit 1; }
  ended=$(now)
  caption=$(xdotool getwindowname "$box")
  text=$(last_message_box_text "$work/program.log")
  dismiss_message_box "$box"
  wait_for_window_gone "$box" 30 || true
  click_cancel_button
  wait "$pid" || true
  wait "$follower"
  frames=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets \
           -of csv=p=0 "$folder/Output.avi" 2>/dev/null || echo 0)
  printf '%.1f %s %s %s | %s\n' "$(echo "$ended - $started" | bc)" "$frames" "$(cat "$work/memory.txt")" \
         "$caption" "${text//$'\n'/ }"
}

codec_name=H.264; [ "${CODEC:-h264}" = hevc ] && codec_name=HEVC
echo "3840x2160 $codec_name pair, 240 frames, a keyframe every 30; the Windows program under 32-bit Wine:"
echo "  program        seconds  frames  committed-MB  resident-MB  box | text"
for run in $(seq "$runs"); do
  for name in "${programs[@]}"; do
    read -r seconds frames committed resident rest < <(job "$work/$name")
    printf '  %-13s %8s %7s %13s %12s  %s\n' "$name" "$seconds" "$frames" "$committed" "$resident" "$rest"
  done
done
