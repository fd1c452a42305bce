#!/usr/bin/env bash
# The batch's index and a pair's report in a real browser (Debian's chromium, headless), driven
# as a person drives them: typing in the name filter hides the items whose names do not hold
# the text, the status filter keeps only its status, every thumbnail decodes, and the pictures
# marked on grey show a difference the fill colour hides (a white box on a red area, red fill).
#   batch_page_browser_test.sh BRINMOSS_DIFF
set -euo pipefail

program="$1"
work_prefix=brinmoss-batch-page
source "$(dirname "$0")/browser_support.sh"

# Stills: a grey picture with a red title bar, and the same with a white box inside the bar.
title="color=c=0x808080:s=160x120,drawbox=x=20:y=20:w=120:h=60:color=0xff0000:t=fill"
ffmpeg -v error -y -f lavfi -i "$title" -frames:v 1 "$work/title.png"
ffmpeg -v error -y -f lavfi -i "$title,drawbox=x=60:y=40:w=30:h=20:color=white:t=fill" -frames:v 1 "$work/title-box.png"
# Videos: a moving pattern, and the same with a black box on frames 5 to 9.
ffmpeg -v error -y -f lavfi -i "testsrc2=size=160x120:rate=25" -frames:v 20 -c:v ffv1 "$work/a.avi"
ffmpeg -v error -y -f lavfi -i "testsrc2=size=160x120:rate=25" -frames:v 20 -c:v ffv1 \
  -vf "drawbox=x=40:y=30:w=40:h=30:color=black:t=fill:enable='between(n,5,9)'" "$work/b.avi"
echo "not a picture" >"$work/text.txt"
cat >"$work/list.csv" <<LIST
name,video1,video2
red title,$work/title.png,$work/title-box.png
red same,$work/title.png,$work/title.png
moving box,$work/a.avi,$work/b.avi
moving same,$work/a.avi,$work/a.avi
"broken <&> ""one""",$work/text.txt,$work/a.avi
LIST

status=0
"$program" -q --batch "$work/list.csv" --out-dir "$work/out" || status=$?
[ "$status" -eq 2 ] || fail "the batch ended with $status, not 2"

# Two folders: a differing and an identical still in nested folders, a new and a deleted one.
mkdir -p "$work/expected/titles/deep" "$work/actual/titles/deep"
cp "$work/title.png" "$work/expected/titles/red.png"
cp "$work/title-box.png" "$work/actual/titles/red.png"
cp "$work/title.png" "$work/expected/titles/deep/same.png"
cp "$work/title.png" "$work/actual/titles/deep/same.png"
cp "$work/title.png" "$work/expected/gone.png"
cp "$work/title-box.png" "$work/actual/new.png"
status=0
"$program" -q "$work/expected" "$work/actual" --out-dir "$work/folders" || status=$?
[ "$status" -eq 1 ] || fail "the folders' comparison ended with $status, not 1"

# JUnit: every case, the odd name's too, with the seconds it took and its report's path.
python3 - "$work/out/junit.xml" <<'PY' || fail "junit.xml lacks times or report paths"
import re, sys, xml.etree.ElementTree as ET
cases = {c.get("name"): c for c in ET.parse(sys.argv[1]).getroot().findall("testcase")}
assert set(cases) == {"red title", "red same", "moving box", "moving same", 'broken <&> "one"'}, list(cases)
for name, case in cases.items():
    assert re.fullmatch(r"[0-9]+\.[0-9]{3}", case.get("time")), (name, case.attrib)
    reports = [p.get("value") for p in case.iter("property") if p.get("name") == "report"]
    assert reports == ([] if name.startswith("broken") else [name + "/report.html"]), (name, reports)
PY

# The pages are driven from a page of the test's own that holds them in frames (file pages
# reach each other only with --allow-file-access-from-files). Each step notes what is shown.
cat >"$work/driver.html" <<'DRIVER'
<!DOCTYPE html><html><body>
<iframe id="index" width="1280" height="900"></iframe><iframe id="report" width="1280" height="900"></iframe>
<iframe id="folders" width="1280" height="900"></iframe>
<script>
var seen = [];
function note(text) { seen.push(text); }
// The sum over the channels of how far apart two points of a picture are.
function distance(image, a, b) {
  var canvas = document.createElement("canvas");
  canvas.width = image.naturalWidth;
  canvas.height = image.naturalHeight;
  var context = canvas.getContext("2d");
  context.drawImage(image, 0, 0);
  var p = context.getImageData(a[0], a[1], 1, 1).data, q = context.getImageData(b[0], b[1], 1, 1).data;
  return Math.abs(p[0] - q[0]) + Math.abs(p[1] - q[1]) + Math.abs(p[2] - q[2]);
}
// The box's middle and a point of the red bar outside it.
var inBox = [75, 50], onBar = [30, 30];
function visibleNames(page) {
  return [].filter.call(page.querySelectorAll("tr[data-name]"), function (row) {
    return row.offsetParent !== null;
  }).map(function (row) { return row.getAttribute("data-name"); }).join("|");
}
function visibleFolders(page) {
  return [].filter.call(page.querySelectorAll("tbody.group"), function (group) {
    return group.offsetParent !== null || group.getClientRects().length > 0;
  }).length;
}
function checkIndex(frame) {
  var page = frame.contentDocument, view = frame.contentWindow, root = page.documentElement;
  note("state=" + root.getAttribute("data-index-state"));
  note("images=" + root.getAttribute("data-images") + " broken=" + root.getAttribute("data-broken-images"));
  note("errors=" + (root.getAttribute("data-script-errors") || "0"));
  var filter = page.getElementById("name-filter"), status = page.getElementById("status-filter");
  note("all=" + visibleNames(page));
  // Typed a letter at a time, as a person types.
  ["R", "Re", "Red", "Red t"].forEach(function (text) {
    filter.value = text;
    filter.dispatchEvent(new view.Event("input", {bubbles: true}));
    note("typed " + text + "=" + visibleNames(page));
  });
  filter.value = "";
  filter.dispatchEvent(new view.Event("input", {bubbles: true}));
  ["failed", "passed", "error"].forEach(function (value) {
    status.value = value;
    status.dispatchEvent(new view.Event("change", {bubbles: true}));
    note(value + "=" + visibleNames(page));
  });
  status.value = "passed";
  status.dispatchEvent(new view.Event("change", {bubbles: true}));
  filter.value = "same";
  filter.dispatchEvent(new view.Event("input", {bubbles: true}));
  note("passed+same=" + visibleNames(page) + " folders=" + visibleFolders(page));
  filter.value = "nothing of the kind";
  filter.dispatchEvent(new view.Event("input", {bubbles: true}));
  note("nothing=" + visibleNames(page) + " folders=" + visibleFolders(page));
  // The red title's thumbnails: the fill colour hides the box on the bar, the grey does not.
  var row = page.querySelector('tr[data-name="red title"]');
  var fill = row.querySelector("img.difference"), marked = row.querySelector("img.marked");
  note("thumbnail fill=" + (distance(fill, inBox, onBar) < 30 ? "hidden" : "shown")
       + " marked=" + (distance(marked, inBox, onBar) > 150 ? "shown" : "hidden"));
  note("thumbnail link=" + row.querySelector("td.thumbnail a").getAttribute("href"));
  var shown = function (image) { return view.getComputedStyle(image).display !== "none"; };
  note("thumbnail view=" + (shown(fill) ? "fill" : "") + (shown(marked) ? "marked" : ""));
  page.querySelector('button[data-difference="marked"]').click();
  note("thumbnail view=" + (shown(fill) ? "fill" : "") + (shown(marked) ? "marked" : ""));
}
// The folders' index: a group per folder, new and deleted items in the status filter.
function checkFolders(frame) {
  var page = frame.contentDocument, view = frame.contentWindow, root = page.documentElement;
  var filter = page.getElementById("name-filter"), status = page.getElementById("status-filter");
  note("folders broken=" + root.getAttribute("data-broken-images") + " errors=" + (root.getAttribute("data-script-errors") || "0"));
  var headings = function () {
    return [].filter.call(page.querySelectorAll("tr.folder"), function (row) { return row.offsetParent !== null; })
      .map(function (row) { return row.textContent; }).join("|");
  };
  note("groups=" + headings() + " items=" + visibleNames(page));
  note("statuses=" + [].map.call(status.options, function (option) { return option.value; }).join("|"));
  ["new", "deleted"].forEach(function (value) {
    status.value = value;
    status.dispatchEvent(new view.Event("change", {bubbles: true}));
    note(value + "=" + visibleNames(page) + " groups=" + headings());
  });
  status.value = "";
  status.dispatchEvent(new view.Event("change", {bubbles: true}));
  filter.value = "DEEP";
  filter.dispatchEvent(new view.Event("input", {bubbles: true}));
  note("typed DEEP=" + visibleNames(page) + " groups=" + headings());
  var row = page.querySelector('tr[data-name="titles/red.png"]');
  note("nested link=" + row.querySelector("td.thumbnail a").getAttribute("href")
       + " marked=" + (distance(row.querySelector("img.marked"), inBox, onBar) > 150 ? "shown" : "hidden"));
}
function checkReport(frame) {
  var page = frame.contentDocument, view = frame.contentWindow, root = page.documentElement;
  var figure = page.querySelector("figure.frame");
  var fill = figure.querySelector('.pic[data-image="difference"] img'), marked = figure.querySelector('.pic[data-image="marked"] img');
  var shown = function (image) { return view.getComputedStyle(image.parentNode).display !== "none"; };
  note("report broken=" + root.getAttribute("data-broken-images") + " view=" + (shown(fill) ? "fill" : "") + (shown(marked) ? "marked" : ""));
  note("report fill=" + (distance(fill, inBox, onBar) < 30 ? "hidden" : "shown")
       + " marked=" + (distance(marked, inBox, onBar) > 150 ? "shown" : "hidden"));
  page.querySelector('button[data-difference="fill"]').click();
  note("report view=" + (shown(fill) ? "fill" : "") + (shown(marked) ? "marked" : ""));
  // The viewer's overlay lays the chosen picture over video 1.
  figure.click();
  page.dispatchEvent(new view.KeyboardEvent("keydown", {key: "3", bubbles: true}));
  note("overlay=" + page.querySelector("#stage .over").getAttribute("data-image"));
  page.querySelector('button[data-difference="marked"]').click();
  note("overlay=" + page.querySelector("#stage .over").getAttribute("data-image"));
}
var index = document.getElementById("index"), report = document.getElementById("report");
var folders = document.getElementById("folders");
index.addEventListener("load", function () {
  checkIndex(index);
  report.addEventListener("load", function () {
    checkReport(report);
    folders.addEventListener("load", function () {
      checkFolders(folders);
      document.body.setAttribute("data-seen", seen.join("\n"));
    });
    folders.src = "folders/index.html";
  });
  report.src = "out/red%20title/report.html#marked";
});
index.src = "out/index.html";
</script></body></html>
DRIVER

dom="$(cd "$work" && browser --allow-file-access-from-files --virtual-time-budget=10000 --dump-dom "file://$work/driver.html")"
seen="$(python3 -c 'import html, re, sys; m = re.search(r"data-seen=\"([^\"]*)\"", sys.stdin.read()); print(html.unescape(m.group(1)) if m else "nothing")' <<<"$dom")"
expected='state=ready
images=6 broken=0
errors=0
all=broken <&> "one"|moving box|red title|moving same|red same
typed R=broken <&> "one"|red title|red same
typed Re=red title|red same
typed Red=red title|red same
typed Red t=red title
failed=moving box|red title
passed=moving same|red same
error=broken <&> "one"
passed+same=moving same|red same folders=1
nothing= folders=0
thumbnail fill=hidden marked=shown
thumbnail link=red%20title/report.html
thumbnail view=fill
thumbnail view=marked
report broken=0 view=marked
report fill=hidden marked=shown
report view=fill
overlay=difference
overlay=marked
folders broken=0 errors=0
groups=(top folder)|titles/|titles/deep/ items=gone.png|new.png|titles/red.png|titles/deep/same.png
statuses=|failed|deleted|new|passed
new=new.png groups=(top folder)
deleted=gone.png groups=(top folder)
typed DEEP=titles/deep/same.png groups=titles/deep/
nested link=titles/red.png/report.html marked=shown'
if [ "$seen" != "$expected" ]; then
  fail "the pages showed, step by step:"
  diff <(echo "$expected") <(echo "$seen") >&2 || true
fi

if [ "$failures" -gt 0 ]; then
  echo "chromium said (last lines):" >&2
  tail -n 20 "$work/chromium.log" >&2
  exit 1
fi
echo "the batch's index and the report answer in chromium"
