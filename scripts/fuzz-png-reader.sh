#!/usr/bin/env bash
# Builds the fuzz harness of brinmoss-diff's PNG reader (clang with libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs it for SECONDS on a seed corpus of PNGs of every
# kind, differential against OpenCV's decoder. Run by hand; not part of the tests.
#   scripts/fuzz-png-reader.sh [SECONDS]     (300 by default; BRINMOSS_FUZZ_DIR: build-fuzz)
# A disagreement stops the run and leaves the input in BRINMOSS_FUZZ_DIR/findings/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds="${1:-300}"
work="${BRINMOSS_FUZZ_DIR:-$top/build-fuzz}"

bash "$top/scripts/install-deps.sh" clang-14 libclang-rt-14-dev
mkdir -p "$work/corpus" "$work/findings"
clang++-14 -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$top" $(pkg-config --cflags opencv4 libpng zlib) \
  "$top/tests/fuzz/png_reader_fuzz.cpp" "$top/cli/files/png_still.cpp" "$top/engine/comparison_checks.cpp" \
  -lopencv_imgcodecs -lopencv_core $(pkg-config --libs libpng zlib) -o "$work/png_reader_fuzz"

# Seeds: every colour type and depth libpng reads, interlaced or not, with chunks around the data.
seed() { [ -f "$work/corpus/$1" ] || convert -size 37x23 "${@:3}" "$2:$work/corpus/$1"; }
seed rgb.png PNG24 gradient:red-blue
seed rgba.png PNG32 gradient:red-none
seed palette.png PNG8 plasma:fractal -seed 1 -colors 16
seed gray.png PNG gradient: -colorspace Gray
seed gray1.png PNG pattern:checkerboard -monochrome
seed deep.png PNG48 gradient:red-blue -depth 16
seed interlaced.png PNG24 gradient:green-yellow -interlace PNG
seed texts.png PNG24 gradient:red-blue -set comment "a comment" -gamma 0.9

# libpng itself may take gigabytes for a few hundred crafted bytes (a chunk after the image
# data whose length it trusts), in both decoders alike: the limits leave room for that.
ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 \
"$work/png_reader_fuzz" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=6144 -malloc_limit_mb=4096 -timeout=30 \
  -artifact_prefix="$work/findings/" -print_final_stats=1 "$work/corpus" 2>&1 | tail -n 25
