#!/usr/bin/env bash
# The player page's browser test: installs puppeteer-core (the version the
# lock pins, no browser of its own) into MODULES unless the same lock was
# installed there before, then runs player_test.mjs against Debian's
# Chromium.
#
# browser_test.sh ZORB MODULES WORK SHOTS
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
zorb=$1 modules=$2 work=$3 shots=$4
command -v node >/dev/null || { echo "node is not installed; make test installs it (Debian's package nodejs)" >&2; exit 1; }
mkdir -p "$modules"
if ! cmp -s "$here/package-lock.json" "$modules/package-lock.json" || [ ! -d "$modules/node_modules/puppeteer-core" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$modules/"
  # Puppeteer's own browser download is for puppeteer, not puppeteer-core;
  # the variable keeps any such step away all the same.
  (cd "$modules" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
exec node "$here/player_test.mjs" "$zorb" "$work" "$shots" "$modules"
