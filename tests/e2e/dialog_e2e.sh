#!/usr/bin/env bash
# End-to-end runs of the real Brinmoss.exe under Wine on a virtual display, driven as a user drives it:
# xdotool clicks into the boxes, types, presses the buttons, and waits for message boxes by caption.
#
#   dialog_e2e.sh SCENARIO BRINMOSS_EXE WINE_PREFIX VIDEO_TOOL WORK_FOLDER
#
# Scenarios: finished_job, cancel_during_job, cancel_at_start, long_program_path, japanese_names
# (program folder and inputs), h264_pair (MP4s), wmv_pair (Windows Media), input_is_output
# (Output.avi named as an input), typed_japanese_path (both paths typed in kanji),
# kanji_path_too_long (video 1 in more bytes than a path may take), two_copies (a second copy of the
# program in the same folder tries to write Output.avi while the first one's job runs),
# fullwidth_tolerance (the tolerance pasted as full-width digits, on lossless inputs whose
# left halves differ by 9 and right halves by 10), accented_program_folder (the program in a folder
# named café, which code page 932 cannot spell: the output still goes beside it), input_stops
# (video 2's frames grow part way), read_error (reads of video 2 fail with EIO half way:
# FAILING_READS_LIBRARY names the failing reads of tests/failing_reads.c built for the Wine loader
# that runs the program, preloaded into it).
# BRINMOSS_EXE is the Winelib program's launcher (its .so beside it) or the Windows program, a PE32
# file that the 32-bit Wine loader starts. The program is copied into WORK_FOLDER and started from
# another folder, so "Output.avi" must land beside the executable, not in the current directory.
# full_disk puts the program's folder on a small tmpfs, which needs root (exit 77, skipped, without).
set -euo pipefail
scenario=$1 brinmoss=$2 prefix=$3 video_tool=$4 work=$5
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/wine-session.sh"

fail() {
  echo "FAIL ($scenario): $*" >&2
  [ ! -s "${work:-}/program.log" ] || { echo "the program's standard error:" >&2; tail -n 20 "$work/program.log" >&2; }
  exit 1
}

find_wine_tools || fail "Wine not found"
rm -rf "$work"
mkdir -p "$work/elsewhere"
small_disk=
use_wine_prefix "$prefix"
trap 'stop_wine_session; [ -z "$small_disk" ] || umount -l "$small_disk"' EXIT
start_xvfb "$work"

program_dir="$work/program"
video1="$work/sky.avi" video2="$work/sky-brick.avi"

# Closes the error box the job stopped with, then the dialog: no completion box comes after it,
# and the program is still there until CANCEL.
close_error_box_and_dialog() {  # box
  dismiss_message_box "$1"
  wait_for_window_gone "$1" 30 || fail "the error box did not close"
  sleep 1
  [ -z "$(xdotool search --name '^処理完了しました' 2>/dev/null)" ] || fail "a completion box after the error box"
  kill -0 "$program_pid" 2>/dev/null || fail "the program ended at the error box"
  click_cancel_button
  wait_for_exit
}

case "$scenario" in
long_program_path)
  # The folder alone is longer than the 199 characters a text buffer of the program holds.
  program_dir="$work/program/$(printf 'long-folder-name-%.0s' {1..12})" ;;
accented_program_folder)
  program_dir="$work/café" ;;
japanese_names)
  # Every name has characters outside ASCII, which travel as code page 932 inside the program.
  program_dir="$work/差分ツール/プログラム" video1="$work/入力/空.avi" video2="$work/入力/空と煉瓦.avi" ;;
typed_japanese_path)
  # Both paths typed with xdotool, kanji and all (the folder's space is an ASCII space).
  video1="$work/動画 二/空.avi" video2="$work/動画 二/空と煉瓦.avi" ;;
kanji_path_too_long)
  # Video 1 as 150 kanji in 165 characters, relative to the program's current folder: 315 bytes in
  # code page 932. Its first 199 bytes name another video, which a cut path would open. Pasted:
  # typed, one of so many kanji is too often lost on the way (see type_into_focus).
  repeat() { local text="" i; for ((i = 0; i < $2; i++)); do text+=$1; done; printf '%s' "$text"; }
  cut_video="$work/$(repeat 長 50)/$(repeat 表 45)x.avi"
  video1="$cut_video$(repeat 長 38)/$(repeat 表 16)/空.avi"
  typed_video1="..\\${video1#"$work/"}"
  typed_video1=${typed_video1//\//\\}
  typed_cut_video="..\\${cut_video#"$work/"}"
  [ "$(printf '%s' "$typed_video1" | iconv -f UTF-8 -t CP932 | head -c 199 | iconv -f CP932 -t UTF-8)" \
    = "${typed_cut_video//\//\\}" ] || fail "the first 199 bytes do not name the other video" ;;
h264_pair)
  # As a camera or an editor writes them: H.264 in MP4, 4:2:0, lossy.
  video1="$work/sky.mp4" video2="$work/sky-brick.mp4" encoder=(-c:v libx264 -crf 12 -pix_fmt yuv420p) ;;
wmv_pair)
  video1="$work/sky.wmv" video2="$work/sky-brick.wmv" encoder=(-c:v wmv2 -q:v 2) ;;
fullwidth_tolerance)
  # As a Japanese input method types it: only a tolerance of exactly 10 keeps the left half.
  video2="$work/sky-nearly.avi" tolerance=１０ enter_tolerance=paste_into_focus ;;
input_stops)
  # Video 2's frames grow part way (two transport streams one after the other): the job cannot go
  # on past the switch while video 1 still has frames.
  video1="$work/steady.ts" video2="$work/switching.ts" ;;
read_error)
  # Motion-JPEG with grain: each frame some 20 KB, so that the frames read before the bad part
  # are known to within a few; the two left halves are the same bytes.
  [ -f "${FAILING_READS_LIBRARY:-}" ] || fail "FAILING_READS_LIBRARY names no library"
  encoder=(-c:v mjpeg -q:v 2 -pix_fmt yuvj420p) grain=,noise=alls=20:allf=t ;;
esac
mkdir -p "$program_dir" "$(dirname "$video1")"
if [ "$scenario" = full_disk ]; then
  # Room for the program and the start of Output.avi, not for all its frames.
  program_bytes=$(stat -c %s "$brinmoss")
  [ ! -f "$brinmoss.so" ] || program_bytes=$((program_bytes + $(stat -c %s "$brinmoss.so")))
  mount -t tmpfs -o size=$((program_bytes + 256 * 1024)) tmpfs "$program_dir" 2>/dev/null ||
    { echo "SKIP: cannot mount a tmpfs"; exit 77; }
  small_disk=$program_dir
fi
if [ "$(head -c 2 "$brinmoss")" = MZ ]; then
  find_wine32_loader || fail "32-bit Wine not found (scripts/install-deps.sh installs wine32)"
  cp "$brinmoss" "$program_dir/Brinmoss.exe"
  program_command=("$WINE32_LOADER" "$program_dir/Brinmoss.exe")
else
  cp "$brinmoss" "$brinmoss.so" "$program_dir/"
  program_command=("$program_dir/Brinmoss.exe")
fi
output="$program_dir/Output.avi"

# Fixtures: video 1 is sky-coloured; video 2 has a brick-red right half. Colours are blue green red.
frames=25 width=64 height=48
[ "$scenario" = cancel_during_job ] && frames=1500 width=320 height=240
# Long enough for a second copy to start and be refused while the first job runs.
[ "$scenario" = two_copies ] && frames=3000 width=320 height=240
# About a kilobyte a frame: far more than the disk holds.
[ "$scenario" = full_disk ] && frames=1000 width=320 height=240
# Long enough that the reads before the bad part hold many frames.
[ "$scenario" = read_error ] && frames=200 width=320 height=240
if [ "$scenario" = fullwidth_tolerance ]; then
  # Uncompressed blue-green-red: video 2's red is 9 above video 1's on the left, 10 on the right.
  lossless() { ffmpeg -v error -y -filter_complex "$1" -frames:v $frames -c:v rawvideo -pix_fmt bgr24 "$2"; }
  # Drawn in that format, so that no conversion through YUV moves a colour.
  lossless "color=c=0x28a0dc:s=${width}x${height}:r=25,format=bgr24" "$video1" || fail "fixture"
  lossless "color=c=0x31a0dc:s=${width}x${height}:r=25,format=bgr24,drawbox=x=$((width / 2)):y=0:w=$((width / 2)):h=${height}:color=0x32a0dc:t=fill" \
           "$video2" || fail "fixture"
elif [ "$scenario" = input_stops ]; then
  mpeg2() { ffmpeg -v error -y -f lavfi -i "testsrc2=size=$1:rate=25" -frames:v "$2" -c:v mpeg2video "$3"; }
  mpeg2 ${width}x${height} 24 "$video1" && mpeg2 ${width}x${height} 12 "$work/first.ts" &&
    mpeg2 96x72 12 "$work/second.ts" || fail "fixture"
  cat "$work/first.ts" "$work/second.ts" >"$video2"
  # The frames FFmpeg's decoder gives at the first size; the job stops at the one after them.
  first_size=$(ffprobe -v error -select_streams v:0 -show_entries frame=width -of csv=p=0 "$video2" |
               grep -v '^$' | awk -v w="$width" '$1 + 0 != w { exit } { n++ } END { print n }')
elif [ -n "${encoder+set}" ]; then
  # Written by ffmpeg with the scenario's encoder (ffmpeg colours are RRGGBB).
  encode() { ffmpeg -v error -y -filter_complex "$1" -frames:v $frames "${encoder[@]}" "$2"; }
  sky="color=c=0x28a0dc:s=${width}x${height}:r=25${grain:-}"
  encode "$sky" "$video1" || fail "fixture"
  encode "$sky[a];color=c=0xc83c28:s=$((width / 2))x${height}:r=25[b];[a][b]overlay=$((width / 2)):0" \
         "$video2" || fail "fixture"
else
  "$video_tool" write "$video1" $width $height 25 $frames 220 160 40 220 160 40 || fail "fixture"
  "$video_tool" write "$video2" $width $height 25 $frames 220 160 40 40 60 200 || fail "fixture"
fi
[ -z "${cut_video:-}" ] || cp "$video2" "$cut_video"

# Where a scenario checks what a message box says, Wine traces each box's text as it opens it.
program_environment=()
case "$scenario" in
input_stops | read_error) program_environment=(WINEDEBUG=-all,+msgbox) ;;
esac
if [ "$scenario" = read_error ]; then
  # A bad part of the disk half way through video 2: read() fails there with EIO.
  bad_start=$(( $(stat -c %s "$video2") / 2 ))
  program_environment+=(LD_PRELOAD="$FAILING_READS_LIBRARY" FAILING_READS_PATH="$video2"
                        FAILING_READS_AFTER=$bad_start FAILING_READS_LENGTH=4096)
fi
(cd "$work/elsewhere" && exec env "${program_environment[@]}" "${program_command[@]}" 2>"$work/program.log") &
program_pid=$!
dialog=$(wait_for_window '^Brinmoss$' 60) || fail "the dialog did not appear"

use_dialog_window "$dialog"

wait_for_exit() {
  local status=0
  wait "$program_pid" || status=$?
  [ "$status" -eq 0 ] || fail "exit code $status, expected 0"
}

enter_settings() {
  # Video 1 as a DOS path, video 2 as a Unix path: the program opens both.
  local enter=type_into_focus
  case $scenario in
  japanese_names | kanji_path_too_long) enter=paste_into_focus ;;
  typed_japanese_path)
    enter=type_into_box
    click_tolerance_box; warm_up_unbound_typing ;;
  esac
  click_video1_box; $enter "${typed_video1:-$(dos_path "$video1")}" || fail "cannot enter video 1"
  click_video2_box; $enter "$video2" || fail "cannot enter video 2"
  click_tolerance_box; ${enter_tolerance:-type_into_focus} "${tolerance:-30}" || fail "cannot enter the tolerance"
}

near() {  # near "B G R" B G R: each channel within 12 (Motion-JPEG is lossy)
  local -a got=($1)
  local i expected=("$2" "$3" "$4")
  for i in 0 1 2; do
    local d=$(( got[i] - expected[i] ))
    [ ${d#-} -le 12 ] || return 1
  done
}

check_colours() {  # frame: left half sky, right half black (no colour chosen)
  local half=$((width / 2))
  local left right
  left=$("$video_tool" mean "$output" "$1" 4 4 $((half - 8)) $((height - 8))) || fail "cannot read frame $1"
  right=$("$video_tool" mean "$output" "$1" $((half + 4)) 4 $((half - 8)) $((height - 8))) || fail "cannot read frame $1"
  near "$left" 220 160 40 || fail "left half of frame $1 is $left, expected about 220 160 40"
  near "$right" 0 0 0 || fail "right half of frame $1 is $right, expected about 0 0 0"
}

# An error box that names video $1 and frame $2 of the message $3 and says that the frames before
# stay in the output.
check_part_way_error_text() {
  local text expected
  text=$(last_message_box_text "$work/program.log")
  expected="動画$1の$2フレーム目$3ため処理を中止しました"$'\n'"それまでに書き込んだフレームは出力動画に残っています"
  [ "$text" = "$expected" ] || fail "the error box says '$text', expected '$expected'"
}

# The main header, the stream header and the index of Output.avi all count $1 frames: what players
# see as its duration. $2: when, for the message.
check_index() {
  local index
  index=$("$video_tool" avi-index "$output") || fail "Output.avi has no index $2"
  [ "$index" = "$1 $1 $1" ] || fail "Output.avi's header, stream and index count '$index' frames, expected $1 $2"
}

# A job that stopped part way: Output.avi playable at its size, holding some of the frames, the
# first and the last as composed. Sets written. $1: when, for the message.
check_part_written() {
  local summary out_width out_height
  summary=$("$video_tool" summary "$output") || fail "Output.avi unreadable $1"
  read -r written out_width out_height <<<"$summary"
  [ "$out_width $out_height" = "$width $height" ] || fail "size $out_width x $out_height"
  [ "$written" -gt 0 ] && [ "$written" -lt "$frames" ] || fail "$written frames written, expected some of $frames"
  check_colours 0
  check_colours $((written - 1))
}

case "$scenario" in
finished_job | japanese_names | typed_japanese_path | h264_pair | wmv_pair | fullwidth_tolerance | \
accented_program_folder)
  enter_settings
  click_ok_button
  box=$(wait_for_window '^(処理完了しました　出力動画のパス↓|えらー)$' 120) || fail "no completion box"
  [ "$(xdotool getwindowname "$box")" = えらー ] && fail "an error box instead of the completion box"
  dismiss_message_box "$box"
  wait_for_window_gone "$box" 30 || fail "the completion box did not close"
  # The dialog stays for another job until CANCEL.
  kill -0 "$program_pid" 2>/dev/null || fail "the program ended at the completion box"
  click_cancel_button
  wait_for_exit
  [ ! -e "$work/elsewhere/Output.avi" ] || fail "Output.avi written to the current directory"
  summary=$("$video_tool" summary "$output") || fail "Output.avi missing or unreadable"
  [ "$summary" = "$frames $width $height" ] || fail "Output.avi holds '$summary', expected '$frames $width $height'"
  check_colours 0
  check_colours $((frames - 1))
  ;;
cancel_during_job)
  enter_settings
  click_ok_button
  # Cancel once the job has visibly written frames.
  deadline=$((SECONDS + 120))
  until [ -f "$output" ] && [ "$(stat -c %s "$output")" -gt 200000 ]; do
    [ $SECONDS -lt $deadline ] || fail "the job wrote nothing"
    sleep 0.02
  done
  click_cancel_button
  box=$(wait_for_window '^処理を安全に中断しました$' 60) || fail "no abort box"
  kill -0 "$program_pid" 2>/dev/null || fail "the program ended before the abort box was closed"
  dismiss_message_box "$box"
  wait_for_exit
  check_part_written "after the abort"
  echo "aborted after $written of $frames frames"
  ;;
cancel_at_start)
  click_cancel_button
  wait_for_exit
  [ ! -e "$output" ] || fail "Output.avi written without a job"
  ;;
input_is_output)
  # An earlier result named as video 2, by its Unix path, while the program knows it by its DOS
  # path: the job must be refused before the writer truncates it.
  cp "$video2" "$output"
  before=$(stat -c '%s %y' "$output")
  video2=$output
  enter_settings
  click_ok_button
  box=$(wait_for_window '^えらー$' 60) || fail "no error box for Output.avi as an input"
  dismiss_message_box "$box"
  click_cancel_button
  wait_for_exit
  [ "$(stat -c '%s %y' "$output")" = "$before" ] && cmp -s "$output" "$work/sky-brick.avi" ||
    fail "Output.avi was changed"
  ;;
full_disk)
  enter_settings
  click_ok_button
  box=$(wait_for_window '^えらー$' 120) || fail "no error box when the disk filled"
  [ -z "$(xdotool search --name '^処理完了しました' 2>/dev/null)" ] || fail "a completion box for a failed job"
  close_error_box_and_dialog "$box"
  # Closed with the frames written before the disk filled, and playable.
  check_part_written "after the failure"
  check_index "$written" "after the failure"
  echo "the disk filled after $written of $frames frames"
  ;;
two_copies)
  # Both copies open on one folder, the second dialog over the first. Each gets its settings; the
  # first is raised to start its job, then the second to try its own while that job runs. Its box
  # is the writer's (the engine's tests hold the file and check which error, the in-process test
  # that error's text).
  enter_settings
  (cd "$work/elsewhere" && exec "${program_command[@]}") &
  second_pid=$!
  deadline=$((SECONDS + 60))
  until second=$(xdotool search --onlyvisible --name '^Brinmoss$' 2>/dev/null | grep -vx "$dialog" | head -n1) &&
        [ -n "$second" ]; do
    [ $SECONDS -lt $deadline ] || fail "the second copy's dialog did not appear"
    sleep 0.1
  done
  use_dialog_window "$second"
  enter_settings
  xdotool windowraise "$dialog"
  use_dialog_window "$dialog"
  click_ok_button
  deadline=$((SECONDS + 60))
  until [ -s "$output" ]; do
    [ $SECONDS -lt $deadline ] || fail "the first copy's job wrote nothing"
    sleep 0.02
  done
  xdotool windowraise "$second"
  use_dialog_window "$second"
  click_ok_button
  box=$(wait_for_window '^(えらー|処理完了しました　出力動画のパス↓)$' 60) || fail "no box for the second copy"
  [ -z "$(xdotool search --name '^処理完了しました' 2>/dev/null)" ] ||
    fail "a completion box: the first job ended before the second copy was refused (or the second wrote)"
  [ "$(xdotool getwindowname "$box")" = えらー ] || fail "no error box for the second copy"
  dismiss_message_box "$box"
  wait_for_window_gone "$box" 30 || fail "the error box did not close"
  click_cancel_button
  status=0
  wait "$second_pid" || status=$?
  [ "$status" -eq 0 ] || fail "the second copy's exit code $status, expected 0"
  # The first job runs on to its end and its file is whole.
  kill -0 "$program_pid" 2>/dev/null || fail "the first copy ended"
  box=$(wait_for_window '^(処理完了しました　出力動画のパス↓|えらー)$' 300) || fail "no completion box for the first copy"
  [ "$(xdotool getwindowname "$box")" = えらー ] && fail "an error box for the first copy"
  # It may have come up while the second copy had the keyboard: a click on it gives it the keyboard.
  xdotool mousemove --window "$box" 5 5 click 1
  dismiss_message_box "$box"
  wait_for_window_gone "$box" 30 || fail "the completion box did not close"
  use_dialog_window "$dialog"
  click_cancel_button
  wait_for_exit
  summary=$("$video_tool" summary "$output") || fail "Output.avi unreadable"
  [ "$summary" = "$frames $width $height" ] || fail "Output.avi holds '$summary', expected '$frames $width $height'"
  check_index "$frames" "after the first job"
  check_colours 0
  check_colours $((frames - 1))
  ;;
input_stops)
  enter_settings
  click_ok_button
  box=$(wait_for_window '^(えらー|処理完了しました　出力動画のパス↓)$' 60) || fail "no box"
  [ "$(xdotool getwindowname "$box")" = えらー ] || fail "a completion box for a job whose input stopped"
  dismiss_message_box "$box"
  wait_for_window_gone "$box" 30 || fail "the error box did not close"
  sleep 1
  [ -z "$(xdotool search --name '^処理完了しました' 2>/dev/null)" ] || fail "a completion box after the error box"
  click_cancel_button
  wait_for_exit
  # The frames before the switch are all in the file, which is complete.
  summary=$("$video_tool" summary "$output") || fail "Output.avi unreadable"
  [ "$summary" = "$first_size $width $height" ] || fail "Output.avi holds '$summary', expected '$first_size $width $height'"
  check_part_way_error_text 2 $((first_size + 1)) で動画の大きさが変わる
  ;;
read_error)
  enter_settings
  click_ok_button
  box=$(wait_for_window '^(えらー|処理完了しました　出力動画のパス↓)$' 120) || fail "no box"
  [ "$(xdotool getwindowname "$box")" = えらー ] || fail "a completion box for a job whose input could not be read"
  close_error_box_and_dialog "$box"
  # Closed with the frames composed before the bad part, playable, its index complete.
  check_part_written "after the read error"
  check_index "$written" "after the read error"
  # The box names video 2 and the frame after the last one written.
  check_part_way_error_text 2 $((written + 1)) を読み込めない
  # Every frame whose bytes come well before the bad part was read (FFmpeg reads a file in
  # pieces of up to 32 KiB, or a packet at once, so the read that fails may begin that far before).
  before=$(ffprobe -v error -select_streams v:0 -show_entries packet=pos,size -of csv=p=0 "$video2" |
           awk -F, -v end=$((bad_start - 65536)) '$1 + $2 <= end { n++ } END { print n + 0 }')
  [ "$written" -ge "$before" ] || fail "$written frames written, expected at least the $before before the bad part"
  echo "the reads failed after $written of $frames frames ($before before the bad part)"
  ;;
kanji_path_too_long)
  enter_settings
  click_ok_button
  box=$(wait_for_window '^(えらー|処理完了しました　出力動画のパス↓)$' 60) || fail "no box"
  [ "$(xdotool getwindowname "$box")" = えらー ] || fail "a job ran on a cut path"
  dismiss_message_box "$box"
  click_cancel_button
  wait_for_exit
  [ ! -e "$output" ] || fail "an output was written"
  ;;
long_program_path)
  enter_settings
  click_ok_button
  box=$(wait_for_window '^えらー$' 60) || fail "no error box for the too long output path"
  dismiss_message_box "$box"
  click_cancel_button
  wait_for_exit
  [ -z "$(find "$work" -name Output.avi)" ] || fail "an output was written"
  ;;
*)
  fail "unknown scenario"
  ;;
esac
echo "PASS ($scenario)"
