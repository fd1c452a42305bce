#!/usr/bin/env bash
# Runs every test there is: installs what is missing, builds everything, runs ctest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BRINMOSS_BUILD_DIR:-$top/build}"

bash "$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
