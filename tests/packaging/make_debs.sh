#!/bin/sh
# The Debian packages as `cpack -G DEB` makes them from the build, into OUT
# (made anew), for the package tests to share.
#   make_debs.sh BUILD_DIR OUT
set -eu
build=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out/cpack" >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log" >&2; echo "FAIL: cpack -G DEB" >&2; exit 1; }
mv "$out"/cpack/*.deb "$out/"
rm -rf "$out/cpack"
for package in libtamsek1 libtamsek-dev quorlin; do
  ls "$out/${package}_"*.deb >/dev/null 2>&1 || { echo "FAIL: cpack made no package $package: $(ls "$out")" >&2; exit 1; }
done
ls "$out"/*.deb
