#!/bin/sh
# Writes the seeds that the command line makes: movies built by `zorb build`
# from the example's manifest and the small manifests in fuzz/manifests
# (over the tiny media there), their containers (the movie and each cast
# library), and packages.
#
#   fuzz/make_cli_seeds.sh ZORB OUT_DIR
#
# writes OUT_DIR/movie/cli-*.pkmv, OUT_DIR/container/cli-*.zorb and
# OUT_DIR/package/cli-*.plux. Like zorb_fuzz_seeds, run it again only when a
# format changes.
set -eu
if [ $# -ne 2 ]; then
  echo "usage: $0 ZORB OUT_DIR" >&2
  exit 2
fi
zorb=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out/movie" "$out/container" "$out/package"
cp -R "$here/manifests/." "$work/"
# The example's manifest as it is, over media small enough for seeds.
cp "$here/../examples/example.json" "$work/example.json"

# name, then the cast library numbers to compress one by one
movie() {
  name=$1
  shift
  "$zorb" build -q -f "$work/$name.json" -o "$out/movie/cli-$name.pkmv"
  # A movie without a score order has no movie run.
  "$zorb" compress -q -f "$out/movie/cli-$name.pkmv" -o "$out/container/cli-$name.zorb" 2>/dev/null || true
  for lib in "$@"; do
    "$zorb" compress -q -f --cast "$lib" "$out/movie/cli-$name.pkmv" -o "$out/container/cli-$name-cast$lib.zorb"
  done
}
movie example 1 2
movie little 1
movie casts 1 2
movie empty 1

: >"$work/empty.bin"
"$zorb" package -q -f "$work/media/song.mp3" -o "$out/package/cli-one.plux"
"$zorb" package -q -f "$work/media/chime.wav" --with "$work/little.json" --tag 0123456789abcdef \
  -o "$out/package/cli-two.plux"
"$zorb" package -q -f "$work/empty.json" --with "$work/empty.bin" -o "$out/package/cli-empty-second.plux"
"$zorb" package -q -f "$work/empty.bin" -o "$out/package/cli-empty.plux"
# A package a writer began at position 1: one byte before it, then the pad.
printf '\253\000' | cat - "$out/package/cli-two.plux" >"$out/package/cli-two-odd.plux"
