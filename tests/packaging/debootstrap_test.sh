#!/bin/sh
# The packages installed as an administrator installs them: with apt-get
# into a fresh Debian 12 root made by debootstrap (minbase), where apt pulls
# their dependencies from Debian's mirror; then in_debootstrap.sh runs in
# that root (a chroot in a private mount namespace, so nothing of it reaches
# the machine).
#
# The root with the packages' dependencies installed is kept as a tarball
# under the cache folder ($QUORLIN_TEST_CACHE, else /var/cache/quorlin-tests,
# outside the clone), named by a hash of the dependency list the packages
# declare: a run whose packages need the same packages unpacks it (seconds);
# a change of the list, or a new machine, builds it again (debootstrap and
# apt-get, a few minutes at most). Only the newest such root is kept.
#   debootstrap_test.sh DEBS_DIR TEST_DIR
set -eu
debs=$1
here=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
  [ -z "${CI:-}" ] || fail "the install test needs root (debootstrap, chroot)"
  echo "skipped: the install test needs root" >&2
  exit 77
fi
for tool in debootstrap zstd flock; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps --test)"
done
suite=bookworm
cache=${QUORLIN_TEST_CACHE:-/var/cache/quorlin-tests}
mkdir -p "$cache"
work=$(mktemp -d)
# Whatever still runs in the root (a server the test could not stop) ends
# before the root is removed.
clean_up() {
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/root" 2>/dev/null)" = "$work/root" ] && kill -KILL "${proc#/proc/}" 2>/dev/null
  done
  rm -rf "$work"
}
trap clean_up EXIT

# The packages' own dependencies, without their versions and without the
# packages that are among them (quorlin needs libtamsek1).
own=$(for deb in "$debs"/*.deb; do dpkg-deb -f "$deb" Package; done)
deps=$(for deb in "$debs"/*.deb; do dpkg-deb -f "$deb" Depends; done | tr ',' '\n' |
  sed 's/(.*)//; s/[[:space:]]//g' | grep -v '^$' | grep -vxF "$own" | sort -u)
# (The first line names the way the root is made below: change it with that.)
key=$(printf '%s\n%s\n' "$suite minbase, apt-get install --no-install-recommends" "$deps" | sha256sum | cut -c1-16)
tarball=$cache/$suite-minbase-$key.tar.zst

# The mirror this machine's apt uses for the suite.
mirror=${QUORLIN_DEBIAN_MIRROR:-$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
  'Created-By: Packages' | awk -v suite="$suite" '$2 == suite && $3 == "main" { print $1; exit }')}

# Runs the rest of its arguments inside ROOT, with /proc, /dev and a fresh
# /run and /tmp, in a mount namespace of their own.
in_root() {
  unshare --mount --propagation private sh -eu -c '
    root=$1; shift
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs tmpfs "$root/run"
    mount -t tmpfs tmpfs "$root/tmp"
    exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
      CI="${CI:-}" "$@"
  ' sh "$@"
}

mkdir "$work/root"
# One run builds a missing root while others wait for it.
exec 9>"$cache/.lock"
flock 9
if [ ! -f "$tarball" ]; then
  [ -n "$mirror" ] || fail "no apt source of this machine serves $suite main (set QUORLIN_DEBIAN_MIRROR)"
  echo "preparing the $suite root (cache $tarball): debootstrap from $mirror"
  start=$(date +%s)
  debootstrap --variant=minbase "$suite" "$work/root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 30 "$work/debootstrap.log"; fail "debootstrap"; }
  # shellcheck disable=SC2086
  in_root "$work/root" sh -c 'apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@" && apt-get clean' \
    sh $deps >"$work/apt.log" 2>&1 || { tail -n 30 "$work/apt.log"; fail "apt-get install of the dependencies"; }
  tar -C "$work/root" -cf - . | zstd -q -T0 -o "$tarball.part"
  rm -f "$cache/$suite"-minbase-*.tar.zst
  mv "$tarball.part" "$tarball"
  echo "prepared in $(($(date +%s) - start)) s: $(du -h "$tarball" | cut -f1)"
else
  zstd -dc "$tarball" | tar -C "$work/root" -xf -
fi
exec 9>&-

mkdir -m 0755 "$work/root/quorlin-test"
cp "$debs"/*.deb "$here/in_debootstrap.sh" "$work/root/quorlin-test/"
chmod 0644 "$work/root/quorlin-test"/*
in_root "$work/root" sh -eu /quorlin-test/in_debootstrap.sh
