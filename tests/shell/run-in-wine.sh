#!/usr/bin/env bash
# Runs a Winelib program on its own virtual display in an existing prefix, then stops the prefix's
# wineserver and the display whatever happens: run-in-wine.sh PREFIX WORK_FOLDER PROGRAM [ARGS...]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/wine-session.sh"
prefix=$1 work=$2
shift 2
find_wine_tools || { echo "Wine not found" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
use_wine_prefix "$prefix"
trap stop_wine_session EXIT
start_xvfb "$work"
status=0
"$@" || status=$?
exit $status
