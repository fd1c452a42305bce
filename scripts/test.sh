#!/usr/bin/env bash
# Runs every test there is: installs what is missing, builds everything, runs ctest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BRINMOSS_BUILD_DIR:-$top/build}"

bash "$top/scripts/install-deps.sh"
# The Windows program first (its libraries come from a cache after the first run); the native build
# names it to the tests, which check its file and run it under 32-bit Wine.
BRINMOSS_WINDOWS_BUILD_DIR="${BRINMOSS_WINDOWS_BUILD_DIR:-$build-windows}" bash "$top/scripts/build-windows.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBRINMOSS_WINDOWS_PROGRAM="$top/dist/Brinmoss.exe"
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
