#!/bin/sh
# The .deb from `cpack -G DEB`, installed with `dpkg -i` into a fresh root:
# an overlay over this machine's own root in a private mount namespace, so
# the package's dependencies are the machine's installed packages, dpkg and
# the maintainer scripts run for real inside a chroot, and nothing reaches
# the machine itself. (A debootstrapped root would fetch and unpack Qt and
# its dependencies on every CI run: minutes instead of seconds.) In it the
# units pass systemd-analyze verify, Reports starts as its unit starts it and
# writes a report, and C, CMake, Python and PHP find libtamsek unaided.
#   deb_test.sh BUILD_DIR TEST_DIR
set -eu
build=$1
here=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
  [ -z "${CI:-}" ] || fail "the package test needs root (mount namespaces, chroot)"
  echo "skipped: the package test needs root" >&2
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack -G DEB"; }
deb=$(ls "$work"/deb/quorlin_*.deb)
mkdir "$work/upper" "$work/overlay-work" "$work/root"
cp "$deb" "$work/upper/quorlin.deb"
cp "$here/in_root.sh" "$work/upper/in_root.sh"
unshare --mount --propagation private sh -eu -c '
  w=$1
  mount -t overlay overlay -o "lowerdir=/,upperdir=$w/upper,workdir=$w/overlay-work" "$w/root"
  mount -t proc proc "$w/root/proc"
  mount --rbind /dev "$w/root/dev"
  mount -t tmpfs tmpfs "$w/root/run"
  mount -t tmpfs tmpfs "$w/root/tmp"
  # The overlay shows this test'"'"'s own folder too; hide it below the root.
  if [ -d "$w/root$w" ]; then mount -t tmpfs tmpfs "$w/root$w"; fi
  exec chroot "$w/root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin CI="${CI:-}" sh -eu /in_root.sh
' sh "$work"
