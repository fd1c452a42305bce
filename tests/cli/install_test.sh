#!/usr/bin/env bash
# `cmake --install` into a temporary prefix, the tree then moved whole: the program runs from
# where it landed and loads its video module from there (its run path is relative to itself),
# its manual page reads with man -l, its completion completes, and --version names the very
# libraries it runs on.
#   install_test.sh BUILD_DIR [WINDOWS_PROGRAM]
set -euo pipefail
build=$1
windows_program=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/first" >/dev/null
mkdir "$work/elsewhere"
mv "$work/first" "$work/elsewhere/moved"
tree=$work/elsewhere/moved
program=$tree/bin/brinmoss-diff

for file in bin/brinmoss-diff lib/brinmoss/brinmoss-diff-video.so share/man/man1/brinmoss-diff.1.gz \
            share/bash-completion/completions/brinmoss-diff; do
  [ -f "$tree/$file" ] || fail "not installed: $file"
done
[ ! -e "$tree/bin/brinmoss-diff-video.so" ] || fail "the video module was installed beside the program"
if [ -n "$windows_program" ]; then
  cmp -s "$windows_program" "$tree/share/brinmoss/Brinmoss.exe" || fail "share/brinmoss/Brinmoss.exe is not $windows_program"
fi

# Only a run path relative to the program itself: nothing of the build tree.
paths=$(readelf -d "$program" | grep -E 'R(UN)?PATH' || true)
[ "$paths" != "" ] || fail "the program has no run path"
grep -q 'RUNPATH.*\[\$ORIGIN/\.\./lib/brinmoss\]$' <<<"$paths" || fail "run path: $paths"

# A pair that differs in one frame, and runs of the moved program on it.
ffmpeg -v error -f lavfi -i testsrc=size=32x24:rate=5:duration=1 -c:v ffv1 "$work/a.mkv"
ffmpeg -v error -i "$work/a.mkv" -vf "drawbox=x=4:y=4:w=8:h=8:color=black:t=fill:enable='eq(n,2)'" \
       -c:v ffv1 "$work/b.mkv"
set +e
LD_DEBUG=files "$program" -q "$work/a.mkv" "$work/a.mkv" 2>"$work/loader.txt"
same=$?
"$program" "$work/a.mkv" "$work/b.mkv" >"$work/summary.txt" 2>&1
differing=$?
set -e
[ "$same" = 0 ] || fail "an input compared with itself: status $same"
[ "$differing" = 1 ] || fail "a differing pair: status $differing: $(cat "$work/summary.txt")"
grep -q "dynamically loaded by $program" "$work/loader.txt" || fail "the video module was not loaded"
grep 'brinmoss-diff-video.so' "$work/loader.txt" | grep -q "calling init: $tree/bin/../lib/brinmoss/brinmoss-diff-video.so" ||
  fail "the video module came from elsewhere: $(grep 'brinmoss-diff-video' "$work/loader.txt")"

# The program copied alone finds no module, and says so.
mkdir "$work/alone"
cp "$program" "$work/alone/"
set +e
"$work/alone/brinmoss-diff" "$work/a.mkv" "$work/b.mkv" 2>"$work/alone.txt"
alone=$?
set -e
[ "$alone" = 2 ] && grep -q "cannot load the video support" "$work/alone.txt" ||
  fail "the program without its module: status $alone: $(cat "$work/alone.txt")"

# --version: the libraries loaded, which here are those the build found.
"$program" --version >"$work/version.txt"
expect_line() {
  grep -qE "^$1\$" "$work/version.txt" || fail "--version lacks \"$1\": $(cat "$work/version.txt")"
}
expect_line "brinmoss-diff $(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
expect_line "FFmpeg [^ ]+ \(libavformat $(pkg-config --modversion libavformat), libavcodec $(pkg-config --modversion libavcodec), libavutil $(pkg-config --modversion libavutil), libswscale $(pkg-config --modversion libswscale)\)"
expect_line "OpenCV $(pkg-config --modversion opencv4)"
expect_line "libpng $(pkg-config --modversion libpng)"

# The manual page: its options are those of --help.
MANWIDTH=100 man -l "$tree/share/man/man1/brinmoss-diff.1.gz" 2>/dev/null >"$work/man.txt"
for text in "brinmoss-diff - show where two videos differ" "SYNOPSIS" "OPTIONS" "--tolerance N" "--batch LIST" \
            "EXIT STATUS" "EXAMPLES"; do
  grep -qF -- "$text" "$work/man.txt" || grep -qiF -- "$text" "$work/man.txt" || fail "the manual page lacks \"$text\""
done

# Completion: options from the program's --help, words for the values that are words.
complete_line() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _brinmoss_diff; printf "%s\n" "${COMPREPLY[@]}"' \
       completion "$tree/share/bash-completion/completions/brinmoss-diff" "$@"
}
[ "$(complete_line "$program" --toler)" = "--tolerance" ] || fail "--toler completes to: $(complete_line "$program" --toler)"
[ "$(complete_line "$program" --codec '' | sort | tr '\n' ' ')" = "FFV1 MJPG " ] || fail "--codec completes to: $(complete_line "$program" --codec '')"
[ "$(complete_line "$program" -t 3 "$work/a.m")" = "$work/a.mkv" ] || fail "a file name completes to: $(complete_line "$program" -t 3 "$work/a.m")"
echo "install_test: installed, moved, run from the moved tree"
