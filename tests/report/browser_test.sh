#!/usr/bin/env bash
# The report in a real browser: headless Chromium loads the page of the
# example movie and of a large generated one. Any message on the browser's
# console (a script error among them) fails the test, the page's script must
# have run, and the chart must have the points the score calls for.
# Screenshots at desktop and phone width are left in SHOTS for a person.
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
    --dump-dom "file://$1" >"$work/dom" 2>"$work/console" || true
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
  if [ "$counts" != "$points $points " ]; then
    echo "$name: the curves have \"$counts\" points, not $points each" >&2
    exit 1
  fi
  shoot "$page" "$name-1280x800" 1280,800
  shoot "$page" "$name-phone" 390,844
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
