#!/bin/sh
# The share of the queue's time spent waiting on fsync and fdatasync: the
# Reports server works off N tiny requests (rptTest, RTF by default) once
# as it is and once under strace counting only those two calls (seccomp
# filtered, so the other calls run untraced), on the file system of $TMPDIR.
#   bench/console/fsync_share.sh [build folder] [N] [format]
set -eu
build=${1:-build}
n=${2:-300}
format=${3:-RTF}
reports=${REPORTS:-$build/server/console/Reports}
. "$(dirname "$0")/program_folder.sh"

left() { sqlite3 "$db" "SELECT COUNT(*) FROM tblReportQueue WHERE Complete=0"; }
waitfor() { while [ "$(left)" -gt "$1" ]; do sleep 0.02; done; }
add() {
  sqlite3 "$db" "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<$1)
    INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText, ReportFormat)
    SELECT (SELECT COALESCE(MAX(Sequence),0) FROM tblReportQueue)+i, '$archive', 'rptTest',
           'qryTest', 'Select * from tblTest', '$format' FROM k"
}

# One run of N requests; prints the seconds they took. $@ wraps the server.
run() {
  add 1
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@" "$tmp/prog/Reports" 2>"$tmp/stderr" &
  pid=$!
  waitfor 0
  t0=$(now)
  add "$n"
  waitfor 0
  t1=$(now)
  # Under strace the server is strace's child; strace ends with it.
  server=$(pgrep -P "$pid" -x Reports || echo "$pid")
  kill -TERM "$server"
  wait "$pid" || true
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

plain=$(run)
traced=$(run strace -f --seccomp-bpf -e trace=fsync,fdatasync -c -w -o "$tmp/strace")
# strace -c -w: "% time, seconds, usecs/call, calls, errors, syscall".
synced=$(awk '$NF == "fsync" || $NF == "fdatasync" { s += $2; c += $4 } END { printf "%.3f %d", s, c }' "$tmp/strace")
set -- $synced
awk -v p="$plain" -v t="$traced" -v s="$1" -v c="$2" -v n="$n" -v f="$format" 'BEGIN {
  printf "%d %s requests:             %.3f s (%.0f a second)\n", n, f, p, n / p
  printf "the same under strace:         %.3f s (%.0f a second)\n", t, n / t
  printf "in fsync/fdatasync:            %.3f s in %d calls (%.1f a request, %.2f ms each)\n", s, c, c / n, s * 1000 / c
  printf "share of the traced run:       %.0f%%\n", 100 * s / t
}'
