#!/bin/sh
# Runs as root inside the Debian 12 root of debootstrap_test.sh, which holds
# the packages' dependencies and nothing of Quorlin: the packages go in with
# apt-get as the README says, the loader's cache follows a removal and a
# new install, the README's first report is made, and a page's user queues
# and archives before the nightly archive's command runs.
set -eu
fail() { echo "FAIL: $*" >&2; exit 1; }
cd /quorlin-test
[ ! -e /usr/libexec/quorlin/Reports ] || fail "the root is not fresh: Reports is already installed"
getent passwd quorlin >/dev/null && fail "the root is not fresh: it has a user quorlin"
state=/var/lib/quorlin
queue=$state/Reportqueue.mdb

apt-get install -y -qq --no-install-recommends ./libtamsek1_*.deb ./quorlin_*.deb ./libtamsek-dev_*.deb \
  >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; fail "apt-get install of the packages"; }
for package in libtamsek1 libtamsek-dev quorlin; do
  dpkg-query -W -f='${Status}' "$package" | grep -q 'install ok installed' || fail "$package is not installed"
done
# The folder is the package's, before any unit has run.
[ "$(stat -c '%a %U %G' "$state")" = "2770 quorlin quorlin" ] ||
  fail "the package made $state as: $(stat -c '%a %U %G' "$state" 2>&1)"
[ -f /usr/share/man/man1/quorlin.1.gz ] && [ -f /usr/share/man/man1/tamsek.1.gz ] &&
  [ -f /usr/share/man/man8/Reports.8.gz ] || fail "a manual page is missing"

# The loader's cache names the library after each of dpkg's runs: the
# trigger, not a maintainer script, renews it, on removal as on install.
listed() { ldconfig -p | grep -q 'libtamsek\.so\.1 '; }
listed || fail "after apt-get install, ldconfig -p lists no libtamsek"
dev_link=$(dpkg -L libtamsek-dev | grep '/libtamsek\.so$')
[ "$(basename "$(readlink -f "$dev_link")")" = libtamsek.so.1.0.0 ] || fail "$dev_link leads nowhere"
dpkg -r quorlin libtamsek-dev libtamsek1 >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -r"; }
listed && fail "after dpkg -r, ldconfig -p still lists libtamsek"
dpkg -i ./libtamsek1_*.deb ./quorlin_*.deb ./libtamsek-dev_*.deb >/tmp/dpkg.log 2>&1 ||
  { cat /tmp/dpkg.log; fail "dpkg -i"; }
listed || fail "after dpkg -r and dpkg -i, ldconfig -p lists no libtamsek"
# The programs find it: a command that reaches the library's call (exit 1
# for a missing queue), not the loader's 127.
status=0
tamsek queue-size /nonexistent/Reportqueue.mdb >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "tamsek exits $status after the reinstall"

# The server as quorlin-reports.service starts it: its user, umask and
# environment, ExecStartPre laying out the folder, then ExecStart.
units=/usr/lib/systemd/system
unit_value() { sed -n "s/^$2=//p" "$units/$1"; }
env_args=$(unit_value quorlin-reports.service Environment | tr '\n' ' ')
# shellcheck disable=SC2086
as_unit() { setpriv --reuid=quorlin --regid=quorlin --init-groups env -i PATH=/usr/bin:/bin $env_args HOME="$state" "$@"; }
cd "$state"
umask 0007
as_unit sh -c "$(unit_value quorlin-reports.service ExecStartPre)" >/tmp/setup.log 2>&1 ||
  { cat /tmp/setup.log; fail "ExecStartPre"; }
# In a process group of its own (setsid, which keeps the PID), which any
# end of this script ends.
# shellcheck disable=SC2046,SC2086
setsid setpriv --reuid=quorlin --regid=quorlin --init-groups env -i PATH=/usr/bin:/bin $env_args HOME="$state" \
  $(unit_value quorlin-reports.service ExecStart) >/tmp/reports.log 2>&1 &
reports=$!
trap 'kill -KILL -- "-$reports" 2>/dev/null || true' EXIT
stop_reports() {
  kill -TERM "$reports"
  wait "$reports" || fail "Reports did not end cleanly on SIGTERM: $(cat /tmp/reports.log)"
}

# The README's first report, line for line as the installed README gives
# it, sudo standing in as `sudo [-u USER] COMMAND...`.
sudo() {
  if [ "$1" = -u ]; then
    user=$2
    shift 2
    setpriv --reuid="$user" --regid="$user" --init-groups "$@"
  else
    "$@"
  fi
}
first=$(sed -n '/^<!-- first report -->$/,/^```$/p' /usr/share/doc/quorlin/README.md | sed '1,2d;$d')
[ -n "$first" ] || fail "the installed README has no first-report command"
answer=$(eval "$first" 2>&1) || { cat /tmp/reports.log; fail "the README's first report: $answer"; }
[ "$answer" = Report1.PDF ] || fail "the README's first report gave: $answer"
[ "$(head -c 5 "$state/reports/Report1.PDF")" = "%PDF-" ] || fail "Report1.PDF is no PDF"
# Every writer, with only what the packages depend on: a library or data
# file they need and do not declare is missing here.
for request in "RTF {\\rtf" "XLS" "XLSX PK" "HTM <!DOCTYPE" "SNP" "CSV CustomerID"; do
  format=${request%% *}
  magic=${request#"$format"}
  magic=${magic# }
  if [ "$format" = CSV ]; then
    set -- rptCustomers qryCustomers ""
  else
    set -- rptSales "" "WHERE Region='West'"
  fi
  name=$(as_unit tamsek make-report --wait-seconds 60 "$queue" "$state/sales.sqlite" "$@" "$format" 2>&1) ||
    fail "$format: $name"
  [ -s "$state/reports/$name" ] || fail "$format: $name is empty"
  [ -z "$magic" ] || [ "$(head -c ${#magic} "$state/reports/$name")" = "$magic" ] || fail "$format: $name is no $format"
done

# A page: www-data, once the README has made it one of the group quorlin,
# queues a report and archives the queue (ArchiveQueue), then queues
# another, and the nightly archive runs its command as the unit does after
# the page's archive made the archive's -wal and -shm.
# Pages write the queue: `quorlin setup` leaves its files writable by the
# group, whatever the web server's umask.
usermod -aG quorlin www-data
# With the web server's umask, whose files the group may not write.
page() { (umask 0022 && exec setpriv --reuid=www-data --regid=www-data --init-groups "$@"); }
request() {
  page tamsek make-report --wait-seconds 60 "$queue" "$state/sales.sqlite" rptSales "" "WHERE Region='$1'" PDF
}
name=$(request East 2>&1) || fail "the page's request: $name"
[ "$(page head -c 5 "$state/reports/$name")" = "%PDF-" ] || fail "the page cannot read its $name"
answer=$(page tamsek archive "$queue" 2>&1) || fail "the page's archive: $answer"
name=$(request West 2>&1) || fail "the page's request after its archive: $name"
archive=$(unit_value quorlin-archive.service ExecStart)
[ "$archive" = "/usr/bin/quorlin archive --folder $state" ] || fail "the archive unit runs: $archive"
# shellcheck disable=SC2086
as_unit $archive >/tmp/archive.out 2>/tmp/archive.err ||
  fail "the nightly archive after the page's (exit $?): $(cat /tmp/archive.out /tmp/archive.err)"
[ "$(as_unit tamsek queue-html "$queue" 5)" = "Queue is empty" ] ||
  fail "the nightly archive left: $(as_unit tamsek queue-html "$queue" 5)"
echo "the page's queue and archive: ok"
stop_reports
echo ok
