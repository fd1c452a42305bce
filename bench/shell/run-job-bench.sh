#!/usr/bin/env bash
# The dialog's whole job as the user sees it, from the OK click to the completion box, through the
# real Brinmoss.exe under Wine on a virtual display, against `brinmoss-diff -o` on the same 1080p
# H.264 pair and against the dialog program of an earlier revision (by default the one before the
# engine wrote with its own writer). Runs alternate; the figures are medians. Then the quality of
# each Output.avi against the exact composite (the same comparison written losslessly with FFV1),
# and the dialog's peak memory for pairs of different lengths.
#   bench/shell/run-job-bench.sh [BUILD_DIR] [RUNS] [BASELINE_REVISION]
# SPEED_ONLY=1 stops after the times. BASELINE_BUILD: an earlier build folder to take the earlier
# dialog program from (shell/Brinmoss.exe and its .so), instead of building BASELINE_REVISION;
# BASELINE_WINDOWS_PROGRAM: an earlier Windows program, timed beside the current one.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
runs=${2:-5}
baseline_revision=${3:-1139fd0}
work="$build/bench/shell/job-run"
pairs="$build/bench/shell/job-pairs"   # kept between runs: making them takes a while
cmake --build "$build" --target Brinmoss brinmoss-diff >/dev/null
source "$top/scripts/wine-session.sh"
find_wine_tools || { echo "Wine not found" >&2; exit 1; }
windows_program=${WINDOWS_PROGRAM:-$top/dist/Brinmoss.exe}
if [ -f "$windows_program" ] && find_wine32_loader; then
  windows_program=$(cd "$(dirname "$windows_program")" && pwd)/$(basename "$windows_program")
else
  windows_program=""
fi
rm -rf "$work"
mkdir -p "$work" "$pairs"

# ---- The pair: two H.264 takes of one scene, the second with a red box on every frame.
make_pair() {  # $1 name, $2 frames, $3 keyframe interval (empty: x264's own)
  [ -f "$pairs/$1-1.mp4" ] && [ -f "$pairs/$1-2.mp4" ] && return
  local gop=()
  [ -z "${3:-}" ] || gop=(-g "$3" -keyint_min "$3")
  local common=(-loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v "$2"
                -pix_fmt yuv420p -c:v libx264 -preset veryfast "${gop[@]}")
  ffmpeg "${common[@]}" "$pairs/$1-1.partial.mp4"
  ffmpeg "${common[@]}" -vf drawbox=x=200:y=300:w=240:h=180:color=red:t=fill "$pairs/$1-2.partial.mp4"
  mv "$pairs/$1-1.partial.mp4" "$pairs/$1-1.mp4"
  mv "$pairs/$1-2.partial.mp4" "$pairs/$1-2.mp4"
}
# The timed pair: 300 frames by default; PAIR_FRAMES=1800 PAIR_KEYINT=60 times a 60 s pair with a
# keyframe every 2 s, which the reader decodes in segments.
pair_frames=${PAIR_FRAMES:-300} pair_keyint=${PAIR_KEYINT:-}
timed="timed-$pair_frames-${pair_keyint:-default}"
make_pair "$timed" "$pair_frames" "$pair_keyint"
make_pair long 300
make_pair short 100
make_pair longer 900

# ---- The earlier dialog program, built from that revision's sources in a folder of its own.
baseline_build=${BASELINE_BUILD:-$build/bench/shell/baseline-$baseline_revision}
[ -z "${BASELINE_BUILD:-}" ] || baseline_revision=$(basename "$BASELINE_BUILD")
if [ ! -f "$baseline_build/shell/Brinmoss.exe.so" ]; then
  [ -z "${BASELINE_BUILD:-}" ] || { echo "no dialog program in $BASELINE_BUILD" >&2; exit 1; }
  echo "building the dialog program of $baseline_revision ..."
  rm -rf "$baseline_build.src"
  mkdir -p "$baseline_build.src"
  git -C "$top" archive "$baseline_revision" | tar -x -C "$baseline_build.src"
  cmake -S "$baseline_build.src" -B "$baseline_build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$baseline_build" -j "$(nproc)" --target Brinmoss >/dev/null
fi

mkdir -p "$work/current" "$work/baseline" "$work/elsewhere"
cp "$build/shell/Brinmoss.exe" "$build/shell/Brinmoss.exe.so" "$work/current/"
cp "$baseline_build/shell/Brinmoss.exe" "$baseline_build/shell/Brinmoss.exe.so" "$work/baseline/"
[ -z "$windows_program" ] || { mkdir -p "$work/windows"; cp "$windows_program" "$work/windows/Brinmoss.exe"; }
baseline_windows=${BASELINE_WINDOWS_PROGRAM:-}
[ -z "$windows_program" ] || [ -z "$baseline_windows" ] ||
  { mkdir -p "$work/baseline-windows"; cp "$baseline_windows" "$work/baseline-windows/Brinmoss.exe"; }

# The prefix the dialog tests use (Japanese locale and fonts), so that the clicks land as there.
bash "$top/tests/shell/make-prefix.sh" "$work/wineprefix" >/dev/null
use_wine_prefix "$work/wineprefix"
trap stop_wine_session EXIT
start_xvfb "$work"

now() { date +%s.%N; }

# One job through the dialog: prints the seconds from the OK click to the completion box, and the
# program's peak resident memory in kB. $1: the program's folder, $2 $3: the pair.
# A Windows program (a PE file) is started by the 32-bit loader; its peak is the loader's process.
dialog_job() {
  local folder=$1 video1=$2 video2=$3 dialog box started ended program=("$1/Brinmoss.exe")
  [ "$(head -c 2 "$folder/Brinmoss.exe")" != MZ ] || program=("$WINE32_LOADER" "$folder/Brinmoss.exe")
  rm -f "$folder/Output.avi" "$work/time.txt"
  (cd "$work/elsewhere" && exec /usr/bin/time -q -o "$work/time.txt" -f %M "${program[@]}") &
  local pid=$!
  dialog=$(wait_for_window '^Brinmoss$' 60) || { echo "no dialog" >&2; exit 1; }
  use_dialog_window "$dialog"
  click_video1_box; type_into_focus "$video1"
  click_video2_box; type_into_focus "$video2"
  click_tolerance_box; type_into_focus 30
  started=$(now)
  click_ok_button
  # Looked for often: the wait for the box is part of the figure.
  box=$(wait_for_window '^処理完了しました' 600 0.01) || { echo "no completion box" >&2; exit 1; }
  ended=$(now)
  dismiss_message_box "$box"
  wait_for_window_gone "$box" 30
  click_cancel_button
  wait "$pid"
  echo "$(echo "$ended - $started" | bc) $(cat "$work/time.txt")"
}

cli_job() {  # prints seconds; the same comparison, black fill as the dialog's default
  local started ended
  started=$(now)
  "$build/cli/brinmoss-diff" -q -t 30 -c 000000 -o "$work/cli.avi" "$1" "$2" || [ $? -eq 1 ]
  ended=$(now)
  echo "$ended - $started" | bc
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

long1="$pairs/$timed-1.mp4" long2="$pairs/$timed-2.mp4"
: >"$work/current.txt"; : >"$work/cli.txt"; : >"$work/baseline.txt"; : >"$work/windows.txt"
: >"$work/baseline-windows.txt"
for run in $(seq "$runs"); do
  dialog_job "$work/current" "$long1" "$long2" >>"$work/current.txt"
  cli_job "$long1" "$long2" >>"$work/cli.txt"
  dialog_job "$work/baseline" "$long1" "$long2" >>"$work/baseline.txt"
  windows_said=""
  if [ -n "$windows_program" ]; then
    dialog_job "$work/windows" "$long1" "$long2" >>"$work/windows.txt"
    windows_said=", Windows program $(tail -n1 "$work/windows.txt" | cut -d' ' -f1) s"
  fi
  if [ -d "$work/baseline-windows" ]; then
    dialog_job "$work/baseline-windows" "$long1" "$long2" >>"$work/baseline-windows.txt"
    windows_said+=", earlier Windows program $(tail -n1 "$work/baseline-windows.txt" | cut -d' ' -f1) s"
  fi
  echo "run $run: dialog $(tail -n1 "$work/current.txt" | cut -d' ' -f1) s, brinmoss-diff $(tail -n1 "$work/cli.txt") s," \
       "earlier dialog $(tail -n1 "$work/baseline.txt" | cut -d' ' -f1) s$windows_said"
done
current=$(cut -d' ' -f1 "$work/current.txt" | median)
cli=$(median <"$work/cli.txt")
baseline=$(cut -d' ' -f1 "$work/baseline.txt" | median)
frames=$pair_frames
echo
echo "1920x1080 H.264 pair, $frames frame pairs, $(nproc) cores, medians of $runs alternating runs:"
printf '  dialog, OK to completion box:          %6.2f s  (%5.1f ms per pair)\n' "$current" "$(echo "1000 * $current / $frames" | bc -l)"
printf '  brinmoss-diff -o:                      %6.2f s\n' "$cli"
printf '  %-38s %6.2f s\n' "dialog of $baseline_revision (earlier):" "$baseline"
printf '  dialog / brinmoss-diff = %.2f   earlier dialog / dialog = %.2f (speed-up)\n' \
       "$(echo "$current / $cli" | bc -l)" "$(echo "$baseline / $current" | bc -l)"
if [ -n "$windows_program" ]; then
  windows=$(cut -d' ' -f1 "$work/windows.txt" | median)
  printf '  Windows program under 32-bit Wine:     %6.2f s  (%5.1f ms per pair)\n' "$windows" "$(echo "1000 * $windows / $frames" | bc -l)"
  printf '  Windows program / dialog (Winelib) = %.2f\n' "$(echo "$windows / $current" | bc -l)"
fi
if [ -d "$work/baseline-windows" ]; then
  baseline_windows_s=$(cut -d' ' -f1 "$work/baseline-windows.txt" | median)
  printf '  earlier Windows program:               %6.2f s  (%5.1f ms per pair)\n' "$baseline_windows_s" \
         "$(echo "1000 * $baseline_windows_s / $frames" | bc -l)"
  printf '  earlier Windows program / earlier dialog (Winelib) = %.2f   earlier / current Windows program = %.2f (speed-up)\n' \
         "$(echo "$baseline_windows_s / $baseline" | bc -l)" "$(echo "$baseline_windows_s / $windows" | bc -l)"
fi
# Peak resident memory, medians (kB; a Windows program's is its 32-bit loader's).
peak() { cut -d' ' -f2 "$work/$1.txt" | median; }
printf '  peak resident kB: dialog %s, earlier dialog %s' "$(peak current)" "$(peak baseline)"
[ -z "$windows_program" ] || printf ', Windows program %s' "$(peak windows)"
[ ! -d "$work/baseline-windows" ] || printf ', earlier Windows program %s' "$(peak baseline-windows)"
echo
[ "${SPEED_ONLY:-}" != 1 ] || exit 0

# ---- Quality: each Output.avi against the exact composite.
"$build/cli/brinmoss-diff" -q -t 30 -c 000000 --codec FFV1 -o "$work/exact.avi" "$long1" "$long2" || true
# In blue-green-red, as the frames are compared and shown (not in the codec's YUV).
psnr() { ffmpeg -nostdin -i "$1" -i "$work/exact.avi" -lavfi "[0:v]format=bgr24[a];[1:v]format=bgr24[b];[a][b]psnr" \
                -f null - 2>&1 | sed -n 's/.*PSNR.* average:\([0-9.inf]*\).*/\1/p' | tail -n1; }
dialog_job "$work/current" "$long1" "$long2" >/dev/null
echo
echo "PSNR (blue, green, red) against the exact composite (FFV1), over all frames:"
echo "  dialog's Output.avi:          $(psnr "$work/current/Output.avi") dB  ($(stat -c %s "$work/current/Output.avi") bytes)"
echo "  brinmoss-diff's MJPG output:  $(psnr "$work/cli.avi") dB"
echo "  earlier dialog's Output.avi:  $(psnr "$work/baseline/Output.avi") dB  ($(stat -c %s "$work/baseline/Output.avi") bytes)"
[ -z "$windows_program" ] ||
  echo "  Windows program's Output.avi: $(psnr "$work/windows/Output.avi") dB  ($(stat -c %s "$work/windows/Output.avi") bytes)"

# ---- Memory: the dialog's peak for pairs of 100, 300 and 900 frames.
echo
echo "dialog's peak resident memory (kB) by length:"
for name in short long longer; do
  read -r seconds peak < <(dialog_job "$work/current" "$pairs/$name-1.mp4" "$pairs/$name-2.mp4")
  read -r _ old_peak < <(dialog_job "$work/baseline" "$pairs/$name-1.mp4" "$pairs/$name-2.mp4")
  echo "  $name pair: $peak (earlier dialog $old_peak), job $seconds s"
done
