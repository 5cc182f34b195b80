#!/bin/sh
# Runs inside the throw-away root of deb_test.sh, as root.
set -eu
fail() { echo "FAIL: $*" >&2; exit 1; }
[ ! -e /usr/libexec/quorlin/Reports ] || fail "the root is not fresh: Reports is already installed"
dpkg -i /debs/*.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -i"; }
for package in libtamsek1 libtamsek-dev quorlin; do
  dpkg-query -W -f='${Status}' "$package" | grep -q 'install ok installed' || fail "$package is not installed"
done
getent passwd quorlin >/dev/null || fail "the package made no user quorlin"

units=/usr/lib/systemd/system
systemd-analyze verify $units/quorlin-reports.service $units/quorlin-serve.service \
  $units/quorlin-archive.service $units/quorlin-archive.timer >/tmp/verify.log 2>&1 ||
  { cat /tmp/verify.log; fail "systemd-analyze verify"; }
[ ! -s /tmp/verify.log ] || { cat /tmp/verify.log; fail "systemd-analyze verify had remarks"; }

# A unit's value of KEY, or its command lines for KEY=.
unit_value() { sed -n "s/^$2=//p" "$units/$1"; }
grep -qx 'Restart=on-failure' $units/quorlin-reports.service || fail "Reports does not restart on failure"
grep -qx 'Environment=QT_QPA_PLATFORM=offscreen' $units/quorlin-reports.service || fail "Reports is not offscreen"

# The package made the program folder; systemd runs the commands as the
# unit's user with the unit's environment.
state=/var/lib/quorlin
[ "$(stat -c '%a %U %G' "$state")" = "2770 quorlin quorlin" ] || fail "$state is $(stat -c '%a %U %G' "$state")"
env_args=$(unit_value quorlin-reports.service Environment | tr '\n' ' ')
cd "$state"
umask 0007
# shellcheck disable=SC2086
as_service() { setpriv --reuid=quorlin --regid=quorlin --init-groups env $env_args HOME="$state" sh -c "$1"; }
as_service "$(unit_value quorlin-reports.service ExecStartPre)" >/tmp/setup.log 2>&1 ||
  { cat /tmp/setup.log; fail "ExecStartPre"; }
[ -f "$state/Reportqueue.mdb" ] && [ -d "$state/reports" ] || fail "ExecStartPre laid out no program folder"
cp /usr/share/doc/quorlin/examples/sales.sqlite "$state/sales.sqlite"
chown quorlin:quorlin "$state/sales.sqlite"
# shellcheck disable=SC2046,SC2086
setpriv --reuid=quorlin --regid=quorlin --init-groups env $env_args HOME="$state" \
  $(unit_value quorlin-reports.service ExecStart) >/tmp/reports.log 2>&1 &
reports=$!
result=$(as_service "tamsek make-report --wait-seconds 60 $state/Reportqueue.mdb $state/sales.sqlite rptSales '' \"WHERE Region='East'\" PDF") ||
  { cat /tmp/reports.log; fail "the request gave: $result"; }
[ "$result" = Report1.PDF ] || fail "the request gave: $result"
[ "$(head -c 5 "$state/reports/Report1.PDF")" = "%PDF-" ] || fail "Report1.PDF is no PDF"
[ "$(stat -c %a "$state/reports")" = 2770 ] || fail "the report folder is open to others: $(stat -c %a "$state/reports")"
[ "$(stat -c %a "$state/reports/Report1.PDF")" = 660 ] || fail "the report is open to others"
as_service "exec $(unit_value quorlin-archive.service ExecStart)" >/tmp/archive.log 2>&1 || fail "archive: $(cat /tmp/archive.log)"
kill -TERM "$reports"
wait "$reports" || fail "Reports did not end cleanly on SIGTERM: $(cat /tmp/reports.log)"

# Pages find the library by its soname, with no TAMSEK_LIBRARY.
[ "$(python3 -c "import tamsek; print(tamsek.CTamsek().GetQueueSize('$state/Reportqueue.mdb'))")" = 0 ] ||
  fail "Python did not find tamsek"
[ "$(php -r "require 'Quorlin/CTamsek.php'; echo (new CTamsek())->GetQueueSize('$state/Reportqueue.mdb');")" = 0 ] ||
  fail "PHP did not find CTamsek"
cat >/tmp/size.c <<'C'
#include <stdio.h>
#include <tamsek.h>
int main(int argc, char** argv) {
  tamsek* h = tamsek_create();
  int size = -1;
  int status = tamsek_get_queue_size(h, argv[argc - 1], &size);
  tamsek_destroy(h);
  printf("%d\n", size);
  return status;
}
C
# shellcheck disable=SC2046
cc -o /tmp/size-pc /tmp/size.c $(pkg-config --cflags --libs tamsek) || fail "pkg-config tamsek"
[ "$(/tmp/size-pc "$state/Reportqueue.mdb")" = 0 ] || fail "the pkg-config build"
mkdir -p /tmp/consumer
cp /tmp/size.c /tmp/consumer/size.c
cat >/tmp/consumer/CMakeLists.txt <<'C'
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(Tamsek 1 REQUIRED)
add_executable(size size.c)
target_link_libraries(size PRIVATE Tamsek::tamsek)
C
cmake -S /tmp/consumer -B /tmp/consumer/build >/tmp/cmake.log 2>&1 && cmake --build /tmp/consumer/build >>/tmp/cmake.log 2>&1 ||
  { cat /tmp/cmake.log; fail "find_package(Tamsek)"; }
[ "$(/tmp/consumer/build/size "$state/Reportqueue.mdb")" = 0 ] || fail "the CMake build"
echo ok
