#!/bin/bash
# zorb installed to a temporary prefix and run from another folder: the
# binary finds the module installed beside it (and ZORB_MODULE overrides
# that), the man page is the one written for it, whatever the prefix or
# staging folder, and the bash completion works without bash-completion.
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
# The man page: the sections a reader looks for, every command and every
# option each command's help lists, and no path of the build or of a
# staging folder.
page=$prefix/share/man/man1/zorb.1
[[ -f $page ]] || fail "no man page"
for s in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS ENVIRONMENT FILES "EXIT STATUS" SIGNALS EXAMPLES; do
  grep -q "^\.SH \"\?$s\"\?$" "$page" || fail "the man page has no $s section"
done
for v in ZORB_MODULE TMPDIR lib/zorb/libzorbfile.so; do grep -qF "$v" "$page" || fail "the man page does not name $v"; done
commands=$("$prefix/bin/zorb" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')
[[ -n $commands ]] || fail "no commands in zorb --help"
for c in $commands; do
  grep -q "^\.SS \"zorb $c" "$page" || fail "the man page has no section for zorb $c"
  for o in $("$prefix/bin/zorb" "$c" --help | grep -oE '^  (-[a-zA-Z],)?--[a-z-]+' | sed 's/.*--//'); do
    [[ $o == help || $o == version ]] && continue
    grep -qF -- "\-\-${o//-/\\-}" "$page" || fail "the man page does not give zorb $c --$o"
  done
done
! grep -q "$build" "$page" || fail "the man page names the build tree"
DESTDIR=$work/stage cmake --install "$build" --prefix /usr --component Unspecified >/dev/null
cmp "$page" "$work/stage/usr/share/man/man1/zorb.1" || fail "a staged install gives another man page"
! grep -q "$work" "$work/stage/usr/share/man/man1/zorb.1" || fail "the staged man page names the staging folder"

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

# The completion offers the commands and options zorb's help lists, in a
# bash without the bash-completion package (no _init_completion, no
# _filedir).
complete_words() {
  bash --norc --noprofile -c 'source "$1"; shift
    COMP_WORDS=("$@") COMP_CWORD=$(($# - 1)) COMPREPLY=()
    _zorb
    echo "${COMPREPLY[*]}"' complete "$prefix/share/bash-completion/completions/zorb" "$@"
}
touch a.pkmv b.zorb
[[ $(complete_words "$zorb" te) == test ]] || fail "zorb te<TAB>: $(complete_words "$zorb" te)"
[[ $(complete_words "$zorb" test --q) == --quiet ]] || fail "zorb test --q<TAB>: $(complete_words "$zorb" test --q)"
[[ $(complete_words "$zorb" compress a) == a.pkmv ]] || fail "zorb compress a<TAB>: $(complete_words "$zorb" compress a)"
[[ $(complete_words "$zorb" --module x.so expand b) == b.zorb ]] || fail "zorb expand b<TAB>"
echo "installed and ran from $prefix"
