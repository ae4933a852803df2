#!/usr/bin/env bash
# The report in a real browser: headless Chromium loads the page of the
# example movie and of a large generated one. Any message on the browser's
# console (a script error among them) fails the test, the page's script must
# have run, and the charts (one for a wide page, one for a phone) must have
# the points the score calls for. At a phone's width (390 pixels) the chart
# shown must end on the screen, its tick labels be 11 pixels or more, and no
# table be wider than the page. Screenshots at desktop and phone width are
# left in SHOTS for a person.
#
# browser_test.sh ZORB EXAMPLE_MEDIA EXAMPLE_MANIFEST MAKE_MOVIE SHOTS
set -euo pipefail

zorb=$1 media=$2 manifest=$3 make_movie=$4 shots=$5
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "chromium is not installed; make test installs it (Debian's package chromium)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$shots"

# The DOM after the page's scripts ran, and the console's messages.
load() {
  "$browser" --headless --no-sandbox --disable-gpu --disable-dev-shm-usage --no-first-run \
    --user-data-dir="$work/profile" --enable-logging=stderr --v=0 --virtual-time-budget=2000 \
    --allow-file-access-from-files --dump-dom "file://$1" >"$work/dom" 2>"$work/console" || true
}

# A page of the test's own that shows PAGE in a frame 390 pixels wide, a
# phone's (a headless window is wider than that), and measures, once it is
# laid out, what a reader sees: the shown chart's right edge, the smallest
# tick label, the widest table, against the frame's width.
measured() {
  local page=$1 out=$2
  cat >"$out" <<EOF
<!DOCTYPE html><html><body style="margin:0">
<iframe id="phone" src="file://$page" style="width:390px;height:844px;border:0"></iframe>
<script>
document.getElementById("phone").addEventListener("load", function () {
  var w = this.contentWindow, d = this.contentDocument, r = document.documentElement;
  var svg = Array.prototype.filter.call(d.querySelectorAll("figure svg"), function (s) {
    return s.getBoundingClientRect().width > 0; })[0];
  var scale = svg.getScreenCTM().a, ticks = 1e9, tables = 0;
  svg.querySelectorAll("text.tick").forEach(function (t) {
    ticks = Math.min(ticks, parseFloat(w.getComputedStyle(t).fontSize) * scale); });
  d.querySelectorAll("table").forEach(function (t) { tables = Math.max(tables, t.scrollWidth); });
  r.setAttribute("data-view", d.documentElement.clientWidth);
  r.setAttribute("data-chart-right", Math.ceil(svg.getBoundingClientRect().right));
  r.setAttribute("data-tick-px", ticks.toFixed(1));
  r.setAttribute("data-table-width", tables);
});
</script></body></html>
EOF
}

# phone PAGE NAME: at 390 pixels the chart ends on the screen, its ticks are
# readable, and every table fits.
phone() {
  local page=$1 name=$2 attr view right tick table
  measured "$page" "$work/measured.html"
  load "$work/measured.html"
  attr() { grep -o "$1=\"[0-9.]*\"" "$work/dom" | head -1 | sed 's/.*="\(.*\)"/\1/' || true; }
  view=$(attr data-view) right=$(attr data-chart-right) tick=$(attr data-tick-px) table=$(attr data-table-width)
  if [ -z "$view" ] || [ -z "$right" ]; then
    echo "$name: the page could not be measured at phone width" >&2
    exit 1
  fi
  if [ "$right" -gt "$view" ]; then
    echo "$name: at 390 pixels the chart ends at $right, past the page's $view" >&2
    exit 1
  fi
  if awk -v t="$tick" 'BEGIN { exit !(t < 11) }'; then
    echo "$name: at 390 pixels the chart's ticks are $tick pixels, below 11" >&2
    exit 1
  fi
  if [ "$table" -gt "$view" ]; then
    echo "$name: at 390 pixels a table is $table pixels wide, past the page's $view" >&2
    exit 1
  fi
  echo "$name: at 390 pixels the chart ends at $right of $view, ticks of $tick pixels, tables of $table"
}

shoot() {
  local page=$1 name=$2 size=$3
  "$browser" --headless --no-sandbox --disable-gpu --disable-dev-shm-usage --no-first-run --hide-scrollbars \
    --user-data-dir="$work/profile" --window-size="$size" --screenshot="$shots/$name.png" "file://$page" \
    >/dev/null 2>&1 || true
  if [ ! -s "$shots/$name.png" ]; then
    echo "$name: no screenshot was written" >&2
    exit 1
  fi
}

# check PAGE NAME POINTS: the page loads cleanly and both curves have POINTS.
check() {
  local page=$1 name=$2 points=$3
  load "$page"
  if grep -q 'CONSOLE' "$work/console"; then
    echo "$name: the browser's console says:" >&2
    grep 'CONSOLE' "$work/console" >&2
    exit 1
  fi
  if ! grep -q 'data-chart="ready"' "$work/dom"; then
    echo "$name: the page's script did not run to its end" >&2
    exit 1
  fi
  local counts
  counts=$(grep -o '<polyline class="curve" data-points="[0-9]*" points="[^"]*"' "$work/dom" |
    sed 's/.* points="\([^"]*\)"/\1/' | awk '{ print NF }' | tr '\n' ' ')
  if [ "$counts" != "$points $points $points $points " ]; then
    echo "$name: the curves have \"$counts\" points, not $points each" >&2
    exit 1
  fi
  shoot "$page" "$name-1280x800" 1280,800
  shoot "$page" "$name-phone" 390,844
  phone "$page" "$name"
  echo "$name: $points points a curve; screenshots in $shots"
}

# A page with a script error is caught, so the check can fail.
printf '<!DOCTYPE html><html><body><script>notDefined();</script></body></html>\n' >"$work/broken.html"
load "$work/broken.html"
if ! grep -q 'CONSOLE' "$work/console"; then
  echo "a script error on a page was not seen on the console; the check cannot work here" >&2
  exit 1
fi

# The example: one point per score position.
"$media" "$work/example" >/dev/null
cp "$manifest" "$work/example/example.json"
"$zorb" build "$work/example/example.json" -o "$work/example.pkmv" -q
"$zorb" compress "$work/example.pkmv" -o "$work/example.zorb" -q
"$zorb" report "$work/example.zorb" "$work/example.pkmv" -o "$work/example.html" -q
positions=$("$zorb" inspect --stream --json "$work/example.zorb" | sed -n 's/^  "scorePositions": \([0-9]*\),$/\1/p')
check "$work/example.html" example "$positions"

# A large generated movie: more positions than the chart has points, so each
# point stands for a run of them.
"$make_movie" generated 48M -o "$work/large.pkmv" >/dev/null
"$zorb" compress "$work/large.pkmv" -o "$work/large.zorb" -q
"$zorb" report "$work/large.zorb" "$work/large.pkmv" -o "$work/large.html" -q
positions=$("$zorb" inspect --stream --json "$work/large.zorb" | sed -n 's/^  "scorePositions": \([0-9]*\),$/\1/p')
run=$(((positions + 1999) / 2000))
[ "$run" -gt 1 ] || { echo "large: only $positions score positions" >&2; exit 1; }
check "$work/large.html" large $(((positions + run - 1) / run))
