#!/usr/bin/env bash
# Creates the fresh Wine prefix the dialog tests share: make-prefix.sh PREFIX
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/wine-session.sh"
find_wine_tools || { echo "Wine not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
create_wine_prefix "$1"
test -f "$1/system.reg"
# Without a window manager, Wine waits 2 s for one to withdraw every hidden managed window; the
# in-process test opens and closes some fifty boxes. Its windows are left unmanaged. The real program
# stays managed, as on a desktop.
"$WINE_LOADER" reg add 'HKCU\Software\Wine\AppDefaults\shell_test.exe\X11 Driver' \
  /v Managed /d N /f >/dev/null 2>&1
"$WINESERVER_PROGRAM" -w
grep -q '"Managed"="N"' "$1/user.reg"
grep -q '^"MS UI Gothic"="IPAPGothic"$' "$1/user.reg"
[ "$(readlink "$1/dosdevices/z::")" = /dev/null ]
