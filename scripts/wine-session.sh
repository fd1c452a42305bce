# Shell functions for running the dialog program under Wine, sourced by scripts and tests.
# Every session gets its own Xvfb display (picked by Xvfb itself) and its own Wine prefix.

# Sets WINE_LOADER and WINESERVER_PROGRAM. Debian 12's wine64 package may provide neither a `wine`
# nor a `wineserver` command on PATH, only the programs in /usr/lib/wine. The Winelib program is
# 64-bit and needs the 64-bit loader: once wine32 is installed, `wine` starts the 32-bit one,
# which cannot load a 64-bit program.
find_wine_tools() {
  WINE_LOADER=""
  local candidate
  for candidate in /usr/lib/wine/wine64 /usr/lib/x86_64-linux-gnu/wine/wine64 \
                   "$(command -v wine64 2>/dev/null)" "$(command -v wine 2>/dev/null)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then WINE_LOADER=$candidate; break; fi
  done
  WINESERVER_PROGRAM=""
  for candidate in "$(command -v wineserver 2>/dev/null)" /usr/lib/wine/wineserver \
                   /usr/lib/wine/wineserver64 /usr/lib/x86_64-linux-gnu/wine/wineserver; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then WINESERVER_PROGRAM=$candidate; break; fi
  done
  [ -n "$WINE_LOADER" ] && [ -n "$WINESERVER_PROGRAM" ]
}

# Sets WINE32_LOADER: the 32-bit loader of Debian's wine32 package, which starts a PE32 program
# (the Windows build of Brinmoss.exe) in the same prefixes.
find_wine32_loader() {
  WINE32_LOADER=""
  local candidate
  for candidate in /usr/lib/wine/wine /usr/lib/i386-linux-gnu/wine/wine; do
    if [ -x "$candidate" ]; then WINE32_LOADER=$candidate; return 0; fi
  done
  return 1
}

# Exports the settings every Wine run here uses. $1: the prefix folder.
# ja_JP.UTF-8 makes the ANSI code page 932; the overrides keep Wine from offering Mono and Gecko.
use_wine_prefix() {
  export WINEPREFIX=$1
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  export LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8
  # The launcher wineg++ writes next to an executable starts it with $WINELOADER.
  export WINELOADER=$WINE_LOADER
  export WINESERVER=$WINESERVER_PROGRAM
}

# Creates a fresh prefix in $1 (about 6 s), leaving its wineserver stopped.
create_wine_prefix() {
  rm -rf "$1"
  mkdir -p "$1"
  use_wine_prefix "$1"
  DISPLAY= "$WINE_LOADER" wineboot -i >/dev/null 2>&1
  "$WINESERVER_PROGRAM" -w
  prepare_wine_prefix "$1"
}

# Settles what the dialog program needs in the prefix $1; does nothing to a prefix that has it.
# - A proportional Japanese dialog font. The dialog asks for "Ms Shell Dlg", which the Japanese prefix
#   substitutes by "MS UI Gothic"; with no such font Wine falls back to the fixed-width IPAGothic,
#   whose wide spaces and glyphs clip the labels and break the help text's columns. IPAPGothic
#   (fonts-ipafont-gothic) has the proportions they were laid out for.
# - No raw device behind drive Z: (the Unix root). The open-file dialog asks for every drive's label,
#   and Wine then opens the disk device under / to read its boot sector; a user may not read it, and
#   Wine says so on the terminal, every time. With /dev/null as the device Wine reads no boot sector
#   and takes the label and serial it uses whenever there is none.
prepare_wine_prefix() {
  if ! grep -q '^"MS UI Gothic"="IPAPGothic"$' "$1/user.reg" 2>/dev/null; then
    WINEPREFIX=$1 DISPLAY= "$WINE_LOADER" reg add 'HKCU\Software\Wine\Fonts\Replacements' \
      /v 'MS UI Gothic' /d IPAPGothic /f >/dev/null 2>&1
    WINEPREFIX=$1 "$WINESERVER_PROGRAM" -w
    grep -q '^"MS UI Gothic"="IPAPGothic"$' "$1/user.reg" ||
      { echo "could not set the dialog font in the Wine prefix $1" >&2; return 1; }
  fi
  [ -e "$1/dosdevices/z::" ] || [ -L "$1/dosdevices/z::" ] || ln -s /dev/null "$1/dosdevices/z::"
}

# Starts Xvfb on a display it picks itself and exports DISPLAY; XVFB_PID names the server.
# $1: a folder for its small files.
start_xvfb() {
  local work=$1
  rm -f "$work/xvfb-display"
  Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb-display" 2>"$work/xvfb.log" &
  XVFB_PID=$!
  local tries=0
  until [ -s "$work/xvfb-display" ]; do
    if ! kill -0 "$XVFB_PID" 2>/dev/null || [ $tries -ge 200 ]; then
      echo "Xvfb did not start (see $work/xvfb.log)" >&2
      return 1
    fi
    sleep 0.05
    tries=$((tries + 1))
  done
  export DISPLAY=":$(head -n1 "$work/xvfb-display")"
}

# Stops what a session started: the prefix's wineserver (and with it every Wine process), then Xvfb.
stop_wine_session() {
  if [ -n "${WINEPREFIX:-}" ] && [ -n "${WINESERVER_PROGRAM:-}" ]; then
    "$WINESERVER_PROGRAM" -k 2>/dev/null || true
  fi
  if [ -n "${XVFB_PID:-}" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=""
  fi
}

# Prints the id of the first visible window whose name matches the regular expression $1,
# waiting for it up to $2 seconds (default 60), looking every $3 seconds (default 0.1). Fails when
# none appears.
wait_for_window() {
  local pattern=$1 limit=${2:-60} poll=${3:-0.1} id
  local deadline=$((SECONDS + limit))
  while [ $SECONDS -lt $deadline ]; do
    id=$(xdotool search --onlyvisible --name "$pattern" 2>/dev/null | head -n1) || true
    if [ -n "$id" ]; then echo "$id"; return 0; fi
    sleep "$poll"
  done
  return 1
}

# ---- Driving the main dialog with xdotool, by the control positions in dialog units.
# With no window manager the dialog's X window is its client area: 234 x 235 dialog units.

# Sets DIALOG_WINDOW, DIALOG_WIDTH and DIALOG_HEIGHT from the dialog's window. $1: its id.
use_dialog_window() {
  DIALOG_WINDOW=$1
  read -r DIALOG_WIDTH DIALOG_HEIGHT < <(xdotool getwindowgeometry "$1" |
    sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p')
}

# Clicks the centre of the control at x y width height (dialog units).
click_dialog_control() {
  local px=$(( (2 * $1 + $3) * DIALOG_WIDTH / 468 )) py=$(( (2 * $2 + $4) * DIALOG_HEIGHT / 470 ))
  xdotool mousemove --window "$DIALOG_WINDOW" "$px" "$py" click 1
}

click_video1_box()     { click_dialog_control 66 4 132 14; }
click_video2_box()     { click_dialog_control 66 20 131 14; }
click_tolerance_box()  { click_dialog_control 66 46 40 14; }
click_ok_button()      { click_dialog_control 78 210 32 14; }
click_cancel_button()  { click_dialog_control 124 210 32 14; }

# Types $1 into the focused window. A character on no key of the keyboard (a kanji, say) xdotool
# binds to a spare key while it presses it, and unbinds it after. Wine looks the key up late, at
# times after the unbinding, and then misses the character, unless the next key binds the same one
# again; so each such key is held a while, and longer when another character follows. Even so Wine
# may miss one, the first of a session above all (warm_up_unbound_typing types one and erases it);
# type_into_box checks what arrived.
type_into_focus() {
  local text=$1 run="" char i keysym hold
  for ((i = 0; i < ${#text}; i++)); do
    char=${text:i:1}
    if [[ $char == [[:ascii:]] ]]; then run+=$char; continue; fi
    [ -z "$run" ] || xdotool type --delay 15 -- "$run"
    run=""
    printf -v keysym 'U%04X' "'$char"
    hold=0.2
    [ "${text:i+1:1}" = "$char" ] || hold=0.6
    xdotool keydown "$keysym" sleep $hold keyup "$keysym"
  done
  [ -z "$run" ] || xdotool type --delay 15 -- "$run"
}
warm_up_unbound_typing() { type_into_focus "あ"; xdotool key --delay 15 BackSpace BackSpace; }

# Puts $1 on the clipboard and waits until it is there. xclip serves the clipboard until another
# copy takes it over or the display ends, so a slow program still finds the text there.
put_on_clipboard() {
  local deadline=$((SECONDS + 10))
  printf '%s' "$1" | xclip -quiet -selection clipboard >/dev/null 2>&1 &
  until [ "$(xclip -o -selection clipboard 2>/dev/null)" = "$1" ]; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

# Prints the text of the focused edit box, copied through the clipboard; it is left selected.
read_focused_box() {
  local deadline text
  put_on_clipboard 'nothing copied' || return 1
  xdotool key --delay 15 Home shift+End ctrl+c
  deadline=$((SECONDS + 10))
  until text=$(xclip -o -selection clipboard 2>/dev/null) && [ "$text" != 'nothing copied' ]; do
    [ $SECONDS -lt $deadline ] || { echo ""; return 0; }  # an empty box copies nothing
    sleep 0.05
  done
  printf '%s' "$text"
}

# Types $1 into the focused edit box, which must be empty, until the box holds exactly that: a
# character lost on the way (see type_into_focus) is the test machinery's, not the program's.
# Gives up after three tries, saying what the box holds.
type_into_box() {
  local try held
  for try in 1 2 3; do
    type_into_focus "$1"
    held=$(read_focused_box) || { echo "cannot read the box" >&2; return 1; }
    [ "$held" != "$1" ] || return 0
    echo "typed \"$1\", the box holds \"$held\": typing again" >&2
    xdotool key Delete  # the selection, which is the whole box
  done
  return 1
}

# Pastes $1 into the focused box with Ctrl+V, as a user pastes a path copied elsewhere.
paste_into_focus() { put_on_clipboard "$1" && xdotool key ctrl+v; }

# A message box has the keyboard focus on its OK button: Return closes it. $1: the box's window.
dismiss_message_box()  { xdotool key --window "$1" Return 2>/dev/null; }

# Prints the text of the last message box a program opened, from Wine's trace of it in the log $1
# (the program run with WINEDEBUG=+msgbox). Wine writes the text as a C string: a backslash before
# a backslash, a quote, n, r or t, and before four hex digits for each character beyond ASCII.
last_message_box_text() {
  perl -CO -ne '$text = $1 if /trace:msgbox:MSGBOX_OnInit L"(.*)"$/;
    END { my %escaped = (n => "\n", r => "\r", t => "\t");
          $text =~ s{\\(?:([0-9a-f]{4})|(.))}{defined $1 ? chr(hex $1) : ($escaped{$2} // $2)}ge;
          print $text }' "$1"
}

# Waits until window $1 is gone or hidden, up to $2 seconds.
wait_for_window_gone() {
  local deadline=$((SECONDS + $2))
  while xdotool search --onlyvisible --name . 2>/dev/null | grep -qx "$1"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

# The DOS name Wine gives a Unix path.
dos_path() { printf 'Z:%s' "${1//\//\\}"; }
