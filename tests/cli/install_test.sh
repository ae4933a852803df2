#!/bin/bash
# zorb installed to a temporary prefix and run from another folder: the
# binary finds the module installed beside it (and ZORB_MODULE overrides
# that), the man page and the bash completion are in place.
# Usage: install_test.sh BUILD_DIR EXAMPLE_MEDIA EXAMPLE_MANIFEST
set -euo pipefail
build=$1 media=$2 manifest=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$(realpath "$work")/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

# The default component is every file zorb installs; naming it keeps the
# build tree's install_manifest.txt, which `make uninstall` reads, untouched.
cmake --install "$build" --prefix "$prefix" --component Unspecified >"$work/install.log"
for f in bin/zorb lib/zorb/libzorbfile.so share/bash-completion/completions/zorb; do
  [[ -f $prefix/$f ]] || fail "$f not installed"
done
if command -v help2man >/dev/null; then
  page=$prefix/share/man/man1/zorb.1
  [[ -f $page ]] || fail "no man page although help2man is there"
  for c in build compress test unpack; do grep -q "^\.SS \"zorb $c\"" "$page" || fail "the man page lacks zorb $c"; done
  ! grep -q "$build" "$page" || fail "the man page names the build tree"
else
  grep -q "help2man not found" "$work/install.log" || fail "no word on the missing man page"
fi

unset ZORB_MODULE
mkdir "$work/elsewhere"
cd "$work/elsewhere"
zorb=$prefix/bin/zorb
"$zorb" --help >help.txt || fail "zorb --help failed"
grep -qF -- "--module TEXT=$prefix/lib/zorb/libzorbfile.so" help.txt || fail "the module is not looked for beside zorb: $(cat help.txt)"

mkdir movie
"$media" movie >/dev/null
cp "$manifest" movie/example.json
"$zorb" build movie/example.json -o example.pkmv -q
"$zorb" compress example.pkmv -o example.zorb -q
"$zorb" test -q example.zorb
"$zorb" verify -q example.pkmv example.zorb

# The installed zorb loads only the module installed with it; ZORB_MODULE
# names another.
mv "$prefix/lib/zorb/libzorbfile.so" "$work/moved.so"
if "$zorb" compress example.pkmv -o again.zorb -q 2>err.txt; then fail "compressed without its module"; fi
grep -qF "$prefix/lib/zorb/libzorbfile.so" err.txt || fail "the failure does not name the module: $(cat err.txt)"
ZORB_MODULE=$work/moved.so "$zorb" compress example.pkmv -o again.zorb -q
cmp example.zorb again.zorb || fail "the same module made a different container"

# The completion offers the commands and options zorb's help lists.
_init_completion() {
  words=("${COMP_WORDS[@]}") cword=$COMP_CWORD cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
}
_filedir() { COMPREPLY=(FILES); }
source "$prefix/share/bash-completion/completions/zorb"
complete_words() {
  COMP_WORDS=("$@") COMP_CWORD=$(($# - 1)) COMPREPLY=()
  _zorb
  echo "${COMPREPLY[*]}"
}
[[ $(complete_words "$zorb" te) == test ]] || fail "zorb te<TAB>: $(complete_words "$zorb" te)"
[[ $(complete_words "$zorb" test --q) == --quiet ]] || fail "zorb test --q<TAB>: $(complete_words "$zorb" test --q)"
[[ $(complete_words "$zorb" --module x.so compress -o "") == FILES ]] || fail "zorb compress -o <TAB>"
echo "installed and ran from $prefix"
