#!/bin/sh
# Builds the German locale (comma before the decimals, dot between thousands)
# into a folder of the tests' own, so that no machine setup is needed: the
# suites then run a second time with LOCPATH pointing there.
set -eu
dir="$1"
mkdir -p "$dir"
# localedef warns (and exits 1) about details of some locale sources; the
# compiled files are what counts.
localedef -i de_DE -f UTF-8 "$dir/de_DE.UTF-8" 2>/dev/null || true
test -f "$dir/de_DE.UTF-8/LC_NUMERIC" || { echo "localedef did not build de_DE.UTF-8 in $dir" >&2; exit 1; }
