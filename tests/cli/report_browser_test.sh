#!/usr/bin/env bash
# The HTML report opened in a real browser (Debian's chromium, headless): it must render
# without a script error, a refused load or a broken picture, its viewer must open in each of
# its views and answer clicks, keys and its slider, and its screenshot must not be blank.
# Reports of a video pair (in English and in Japanese) and of a still pair.
#   report_browser_test.sh BRINMOSS_DIFF
set -euo pipefail

program="$1"
work_prefix=brinmoss-report-browser
source "$(dirname "$0")/browser_support.sh"

# The page's own script marks the root element once it has run and looked at every picture.
check_rendered() {
  local page="$1" pictures="$2" dom
  dom="$(browser --dump-dom "file://$page")"
  grep -q 'data-report-state="ready"' <<<"$dom" || fail "$page: the page's script did not finish"
  grep -q 'data-broken-images="0"' <<<"$dom" || fail "$page: a picture did not decode"
  grep -q "data-images=\"$pictures\"" <<<"$dom" || fail "$page: not $pictures pictures"
  if grep -q 'data-script-errors=' <<<"$dom"; then fail "$page: script errors or refused loads"; fi
}

check_viewer() {
  local page="$1" view="$2" dom
  dom="$(browser --dump-dom "file://$page#frame-0-$view")"
  grep -q "data-viewer=\"0-$view\"" <<<"$dom" || fail "$page: the $view view did not open"
}

# The viewer driven as a person drives it: a click on a frame, Space and a click to flip, 3 for
# the overlay and its slider, → to the next frame, Esc. A page of the test's own holds the report
# in a frame (file pages reach each other only with --allow-file-access-from-files).
check_interaction() {
  local page="$1" driver="$work/driver.html" dom expected
  cat >"$driver" <<DRIVER
<!DOCTYPE html><html><body><iframe id="report" src="file://$page" width="1280" height="900"></iframe>
<script>
document.getElementById("report").addEventListener("load", function () {
  var frame = document.getElementById("report"), page = frame.contentDocument, view = frame.contentWindow, seen = [];
  function note() { seen.push(page.documentElement.getAttribute("data-viewer") || "closed"); }
  function press(key) { page.dispatchEvent(new view.KeyboardEvent("keydown", {key: key, bubbles: true})); note(); }
  page.querySelector("figure.frame").click(); note();
  press(" "); press(" ");
  page.getElementById("stage").click(); note();
  press("3");
  var fade = page.getElementById("fade");
  fade.value = 20;
  fade.dispatchEvent(new view.Event("input"));
  seen.push("opacity=" + page.querySelector("#stage .over").style.opacity);
  press("ArrowRight"); press("Escape");
  document.body.setAttribute("data-seen", seen.join(" "));
});
</script></body></html>
DRIVER
  dom="$(browser --allow-file-access-from-files --dump-dom "file://$driver")"
  expected="0-side 0-flip 0-flip-flipped 0-flip 0-overlay opacity=0.2 1-overlay closed"
  grep -q "data-seen=\"$expected\"" <<<"$dom" \
    || fail "$page: the viewer went $(grep -o 'data-seen="[^"]*"' <<<"$dom"), not $expected"
}

# Not blank: many colours and a clear spread of brightness.
check_screenshot() {
  local page="$1" shot="$2" colours spread
  (cd "$work" && browser --window-size=1280,1600 --screenshot="$shot" "file://$page" >/dev/null)
  [ -s "$shot" ] || { fail "$page: no screenshot"; return; }
  colours=$(identify -format '%k' "$shot")
  spread=$(identify -format '%[fx:int(1000*standard_deviation)]' "$shot")
  [ "$colours" -gt 200 ] || fail "$page: the screenshot has only $colours colours"
  [ "$spread" -gt 50 ] || fail "$page: the screenshot is nearly uniform ($spread)"
}

# A pair with two differing ranges: a white box on frames 20-29, a black one on 60-64.
source="testsrc2=size=320x240:rate=25"
ffmpeg -v error -y -f lavfi -i "$source" -frames:v 100 -c:v ffv1 "$work/a.avi"
ffmpeg -v error -y -f lavfi -i "$source" -frames:v 100 -c:v ffv1 \
  -vf "drawbox=x=40:y=40:w=60:h=40:color=white:t=fill:enable='between(n,20,29)',drawbox=x=200:y=100:w=80:h=80:color=black:t=fill:enable='between(n,60,64)'" \
  "$work/b.avi"
ffmpeg -v error -y -i "$work/a.avi" -vf "select=eq(n\\,25)" -frames:v 1 "$work/a.png"
ffmpeg -v error -y -i "$work/b.avi" -vf "select=eq(n\\,25)" -frames:v 1 "$work/b.png"

status=0
"$program" -q --report "$work/videos.html" --ignore 0,0,80,20 "$work/a.avi" "$work/b.avi" || status=$?
[ "$status" -eq 1 ] || fail "videos: exit status $status, not 1"
status=0
LANG=ja_JP.UTF-8 "$program" -q --report "$work/japanese.html" "$work/a.avi" "$work/b.avi" || status=$?
[ "$status" -eq 1 ] || fail "Japanese: exit status $status, not 1"
status=0
"$program" -q --report "$work/stills.html" "$work/a.png" "$work/b.png" || status=$?
[ "$status" -eq 1 ] || fail "stills: exit status $status, not 1"

check_rendered "$work/videos.html" 24
check_rendered "$work/japanese.html" 24
check_rendered "$work/stills.html" 4
for view in side flip overlay; do
  check_viewer "$work/videos.html" "$view"
done
check_viewer "$work/stills.html" overlay
check_interaction "$work/videos.html"
check_screenshot "$work/videos.html" "$work/videos.png"
check_screenshot "$work/stills.html" "$work/stills.png"

if [ "$failures" -gt 0 ]; then
  echo "chromium said (last lines):" >&2
  tail -n 20 "$work/chromium.log" >&2
  exit 1
fi
echo "the reports render in chromium"
