#!/usr/bin/env bash
# Creates the fresh Wine prefix the dialog tests share: make-prefix.sh PREFIX
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/wine-session.sh"
find_wine_tools || { echo "Wine not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
create_wine_prefix "$1"
test -f "$1/system.reg"
