#!/bin/sh
# The .debs from `cpack -G DEB`, installed with `dpkg -i` into a throw-away
# root: an overlay over this machine's own root in a private mount
# namespace, so the packages' dependencies are the machine's installed
# packages (PostgreSQL, curl, poppler and Python for the checks among them),
# dpkg and the maintainer scripts run for real inside a chroot, and nothing
# reaches the machine itself. (debootstrap_test.sh installs them into a
# fresh Debian root as an administrator does; the units under systemd stay
# here, where the tools the checks use are at hand.) In it the
# units pass systemd-analyze verify, Reports starts as its unit starts it and
# writes a report, and C, CMake, Python and PHP find libtamsek unaided
# (in_root.sh). Then systemd-nspawn boots that root with systemd as its first
# process and the units run for real, sandboxing and all (in_boot.sh).
#   deb_test.sh DEBS_DIR TEST_DIR
set -eu
debs=$1
here=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
  [ -z "${CI:-}" ] || fail "the package test needs root (mount namespaces, chroot)"
  echo "skipped: the package test needs root" >&2
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/upper" "$work/overlay-work" "$work/root" "$work/upper/debs"
cp "$debs"/*.deb "$work/upper/debs/"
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

# The boot: the same root, the state of the first part gone, with a target
# that starts the basic system and then in_boot.sh, whose exit status the
# container's manager passes on as its own. nspawn keeps its state in /run,
# which here is a fresh tmpfs; the container has a network of its own (its
# loopback only), and its console is a terminal `script` gives it.
command -v systemd-nspawn >/dev/null || fail "systemd-nspawn is missing (systemd-container)"
find "$work/upper/var/lib/quorlin" -mindepth 1 -delete
cp "$here/in_boot.sh" "$work/upper/in_boot.sh"
mkdir -p "$work/upper/etc/systemd/system"
cat >"$work/upper/etc/systemd/system/quorlin-boot-test.target" <<'UNIT'
[Unit]
Description=The package's units under systemd
Requires=basic.target quorlin-boot-test.service
After=basic.target
AllowIsolate=yes
UNIT
cat >"$work/upper/etc/systemd/system/quorlin-boot-test.service" <<'UNIT'
[Unit]
Description=deb_test.sh: the package's units under systemd
After=basic.target
SuccessAction=exit-force
FailureAction=exit-force

[Service]
Type=oneshot
ExecStart=/bin/sh /in_boot.sh
StandardOutput=journal+console
StandardError=journal+console
TimeoutStartSec=240
UNIT
status=0
unshare --mount --propagation private sh -eu -c '
  w=$1
  mount -t tmpfs tmpfs /run
  mount -t overlay overlay -o "lowerdir=/,upperdir=$w/upper,workdir=$w/overlay-work" "$w/root"
  exec script -qefc "systemd-nspawn -q -D $w/root --register=no --keep-unit --link-journal=no --private-network \
    -b systemd.unit=quorlin-boot-test.target" "$w/boot.log"
' sh "$work" </dev/null >/dev/null 2>&1 || status=$?
grep -q 'in_boot: ok' "$work/boot.log" && [ "$status" -eq 0 ] ||
  { tr -d '\r' <"$work/boot.log" | grep -v '^$' | tail -n 80; fail "the units under systemd (exit $status)"; }
tr -d '\r' <"$work/boot.log" | grep 'Overall exposure level'
echo ok
