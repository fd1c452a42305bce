#!/usr/bin/env bash
# Speed of brinmoss-diff against what its users would otherwise run, side by side in one
# run on the same generated 1080p pair: each command RUNS times, round robin, medians printed.
#   bench/cli/run-cli-bench.sh [BUILD_DIR]      (FRAMES=300 RUNS=5 by default)
# ONLY="diff_stats diff_report" times those commands alone (the rivals' tools are then not needed).
# ONLY="diff_stats diff_metrics ffmpeg_metrics ffmpeg_metrics_yuv": the cost of --metrics psnr,ssim
# against statistics alone and against FFmpeg's psnr and ssim filters on the same two files.
# Needs scripts/install-bench-deps.sh first, and a built brinmoss-diff.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-cli}"
tools="${BENCH_TOOLS_DIR:-$root/build-bench-tools}"
program="$build/cli/brinmoss-diff"
frames="${FRAMES:-300}"
# Debian's Python, the one python3-opencv installs into (a python3 earlier on PATH may lack cv2).
python=/usr/bin/python3
runs="${RUNS:-5}"
# The native odiff binary, not only its Node.js launcher: the rival at its fastest.
odiff="$(ls "$tools"/node_modules/@odiff/*/odiff 2>/dev/null | head -n 1 || true)"
[ -x "$program" ] && [ -x "$build/bench/cli/cli_read_floor" ] || { echo "build brinmoss-diff and cli_read_floor first in $build" >&2; exit 2; }
all_names=(diff_output diff_output_report ffmpeg_graph python_numpy diff_stats diff_report diff_align diff_metrics
           ffmpeg_metrics ffmpeg_metrics_yuv read_floor stills_diff_png
           stills_odiff_png stills_compare_png stills_diff_stats stills_odiff_nodiff stills_odiff_npm stills_compare_null)
read -r -a names <<<"${ONLY:-${all_names[*]}}"
case " ${names[*]} " in
  *" stills_odiff"*) [ -n "$odiff" ] || { echo "run scripts/install-bench-deps.sh first" >&2; exit 2; } ;;
esac

work="$(mktemp -d "${TMPDIR:-/tmp}/brinmoss-cli-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

echo "making a 1920x1080 30 fps H.264 pair of $frames frames (a box on frames 100-159 of video 2)..."
source="testsrc2=size=1920x1080:rate=30"
encode=(-c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p)
ffmpeg -v error -y -f lavfi -i "$source" -frames:v "$frames" "${encode[@]}" "$work/a.mp4"
ffmpeg -v error -y -f lavfi -i "$source" -frames:v "$frames" \
  -vf "drawbox=x=800:y=400:w=200:h=150:color=white:t=fill:enable='between(n,100,159)'" "${encode[@]}" "$work/b.mp4"
# Two stills from inside the box's range (or the middle of a shorter pair).
still=$(( frames > 120 ? 120 : frames / 2 ))
ffmpeg -v error -y -i "$work/a.mp4" -vf "select=eq(n\\,$still)" -frames:v 1 "$work/a.png"
ffmpeg -v error -y -i "$work/b.mp4" -vf "select=eq(n\\,$still)" -frames:v 1 "$work/b.png"

# The graph a user would write: per-pixel difference, thresholded, a colour merged in where
# it is set, Motion-JPEG out at the quantiser brinmoss-diff writes with.
graph="[0:v]format=gbrp,split[a][keep];[1:v]format=gbrp[b];\
[a][b]blend=all_mode=difference,format=gray,lut=c0='if(gte(val,1),255,0)',format=gbrp[mask];\
color=c=red:s=1920x1080:r=30,format=gbrp[fill];[keep][fill][mask]maskedmerge,format=yuvj420p[out]"
# FFmpeg's own psnr and ssim filters in one process: on the RGB pixels brinmoss-diff measures
# (gbrp, the same values), and on the decoded YUV 4:2:0 as most people run them (other values).
metrics_graph="[0:v]format=gbrp[a];[1:v]format=gbrp,split[b1][b2];[a][b1]psnr[m];[m][b2]ssim"
metrics_graph_yuv="[0:v]null[a];[1:v]split[b1][b2];[a][b1]psnr[m];[m][b2]ssim"

command_of() {
  case "$1" in
    diff_output) echo "$program -q -o $work/ours.avi $work/a.mp4 $work/b.mp4" ;;
    diff_output_report) echo "$program -q -o $work/ours2.avi --report $work/ours2.html $work/a.mp4 $work/b.mp4" ;;
    ffmpeg_graph) echo "ffmpeg -v error -y -i $work/a.mp4 -i $work/b.mp4 -filter_complex $graph -map [out] -frames:v $frames -c:v mjpeg -q:v 2 $work/ffmpeg.avi" ;;
    python_numpy) echo "$python $root/bench/cli/rule_numpy.py $work/a.mp4 $work/b.mp4 $work/python.avi" ;;
    diff_stats) echo "$program -q --stats $work/ours.csv $work/a.mp4 $work/b.mp4" ;;
    diff_metrics) echo "$program -q --metrics psnr,ssim --stats $work/metrics.csv $work/a.mp4 $work/b.mp4" ;;
    ffmpeg_metrics) echo "ffmpeg -v error -i $work/a.mp4 -i $work/b.mp4 -filter_complex $metrics_graph -f null -" ;;
    ffmpeg_metrics_yuv) echo "ffmpeg -v error -i $work/a.mp4 -i $work/b.mp4 -filter_complex $metrics_graph_yuv -f null -" ;;
    diff_align) echo "$program -q --align --stats $work/aligned.csv $work/a.mp4 $work/b.mp4" ;;
    diff_report) echo "$program -q --stats $work/ours2.csv --report $work/ours.html $work/a.mp4 $work/b.mp4" ;;
    read_floor) echo "$build/bench/cli/cli_read_floor $work/a.mp4 $work/b.mp4" ;;
    stills_diff_png) echo "$program -q -o $work/ours.png $work/a.png $work/b.png" ;;
    stills_odiff_png) echo "$odiff $work/a.png $work/b.png $work/odiff.png" ;;
    stills_compare_png) echo "compare -metric AE -fuzz 0 $work/a.png $work/b.png $work/compare.png" ;;
    stills_diff_stats) echo "$program -q $work/a.png $work/b.png" ;;
    stills_odiff_nodiff) echo "$odiff $work/a.png $work/b.png" ;;
    stills_odiff_npm) echo "$tools/node_modules/.bin/odiff $work/a.png $work/b.png" ;;
    stills_compare_null) echo "compare -metric AE -fuzz 0 $work/a.png $work/b.png null:" ;;
  esac
}

run_timed() {
  local name="$1" start end
  local -a words
  # Word splitting is wanted here: no path in $work holds a space, the graph holds none.
  read -r -a words <<<"$(command_of "$name")"
  start=$(date +%s%N)
  # Exit status 1 means "differs" for three of the tools; only their time counts here.
  # GNU time writes the peak memory (KB) into the .peak file, as its last line (after a line on a
  # non-zero exit status).
  /usr/bin/time -q -f %M -o "$work/$name.peak" "${words[@]}" >/dev/null 2>"$work/$name.err" || true
  end=$(date +%s%N)
  echo $(( (end - start) / 1000 )) >>"$work/$name.times"
  tail -n 1 "$work/$name.peak" >>"$work/$name.peaks"
}

echo "timing each command $runs times, round robin..."
for ((r = 1; r <= runs; r++)); do
  for name in "${names[@]}"; do
    run_timed "$name"
  done
done

median() { sort -n "$work/$1.times" | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
declare -A seconds
printf '\n%-22s %10s %10s %12s\n' command "median s" "frames/s" "peak MB"
for name in "${names[@]}"; do
  m=$(median "$name")
  seconds[$name]=$(awk -v m="$m" 'BEGIN {printf "%.3f", m / 1e6}')
  case "$name" in stills_*) per="" ;; *) per=$(awk -v m="$m" -v f="$frames" 'BEGIN {printf "%.1f", f / (m / 1e6)}') ;; esac
  peak=$(sort -n "$work/$name.peaks" | tail -n 1 | awk '{printf "%.0f", $1 / 1024}')
  printf '%-22s %10s %10s %12s\n' "$name" "${seconds[$name]}" "$per" "$peak"
done

ratio() {
  [ -n "${seconds[$1]:-}" ] && [ -n "${seconds[$2]:-}" ] || { echo "-"; return; }
  awk -v a="${seconds[$1]}" -v b="${seconds[$2]}" 'BEGIN {printf "%.2fx", a / b}'
}
echo
echo "ffmpeg graph / brinmoss-diff -o:        $(ratio ffmpeg_graph diff_output)"
echo "Python+NumPy / brinmoss-diff -o:        $(ratio python_numpy diff_output)"
echo "brinmoss-diff -o / statistics only:     $(ratio diff_output diff_stats)"
echo "statistics only / reading alone:        $(ratio diff_stats read_floor)"
echo "statistics + --report / statistics:     $(ratio diff_report diff_stats)"
echo "-o + --report / -o:                     $(ratio diff_output_report diff_output)"
echo "--align / statistics only:              $(ratio diff_align diff_stats)"
echo "--metrics psnr,ssim / statistics only:  $(ratio diff_metrics diff_stats)"
echo "ffmpeg psnr+ssim (gbrp) / --metrics:    $(ratio ffmpeg_metrics diff_metrics)"
echo "ffmpeg psnr+ssim (yuv) / --metrics:     $(ratio ffmpeg_metrics_yuv diff_metrics)"
echo "odiff / brinmoss-diff (diff PNG):       $(ratio stills_odiff_png stills_diff_png)"
echo "compare / brinmoss-diff (diff PNG):     $(ratio stills_compare_png stills_diff_png)"
echo "odiff / brinmoss-diff (no image):       $(ratio stills_odiff_nodiff stills_diff_stats)"
echo "npm odiff command / brinmoss-diff:      $(ratio stills_odiff_npm stills_diff_stats)"
echo "compare / brinmoss-diff (no image):     $(ratio stills_compare_null stills_diff_stats)"
for f in ours.avi ffmpeg.avi python.avi ours.html; do
  printf '%-12s %s bytes\n' "$f" "$(stat -c %s "$work/$f" 2>/dev/null || echo missing)"
done
for name in "${names[@]}"; do
  [ -s "$work/$name.err" ] && { echo "$name said:"; head -n 3 "$work/$name.err"; }
done
true
