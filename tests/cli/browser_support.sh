# What the browser tests share, sourced after `program` is set: a work folder removed at exit,
# failures counted, and Debian's chromium headless on a fresh profile for every page.
#   work_prefix=NAME; source browser_support.sh
work="$(mktemp -d "${TMPDIR:-/tmp}/$work_prefix.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A fresh profile for every run, so that nothing carries over between pages.
browser() {
  local profile
  profile="$(mktemp -d "$work/profile.XXXXXX")"
  local flags=(--headless --disable-gpu --no-first-run --disable-background-networking
               --disable-component-update --disable-sync --user-data-dir="$profile")
  # Chromium's sandbox cannot run as root; anyone else keeps it.
  [ "$(id -u)" -ne 0 ] || flags+=(--no-sandbox)
  timeout 120 chromium "${flags[@]}" "$@" 2>>"$work/chromium.log"
}
