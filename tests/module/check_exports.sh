#!/usr/bin/env bash
# The module exports its five entry points and nothing else of ours.
set -euo pipefail
actual=$(nm -D --defined-only "$1" | awk '{print $3}' | sort | tr '\n' ' ')
expected="DllCanUnloadNow DllGetClassForm DllGetClassInfo DllGetClassObject DllGetInterface "
if [ "$actual" != "$expected" ]; then
  echo "exported: $actual"
  echo "expected: $expected"
  exit 1
fi
