#!/bin/sh
# Whole-process run of the Reports server, offscreen: time from start to the
# first finished report, time for a queue of N requests, time from SIGTERM to
# exit, and the peak resident memory.
#   bench/console/reports_bench.sh [build folder] [N] [format]
# The program folder is laid out by `quorlin setup`; the requests are for the
# test report rptTest. REPORTS=path runs another build of the program.
set -eu
build=${1:-build}
n=${2:-100}
format=${3:-RTF}
reports=${REPORTS:-$build/server/console/Reports}
. "$(dirname "$0")/program_folder.sh"

left() { sqlite3 "$db" "SELECT COUNT(*) FROM tblReportQueue WHERE Complete=0"; }
waitfor() {  # waits until at most $1 requests are left
  while [ "$(left)" -gt "$1" ]; do sleep 0.02; done
}
add() {  # adds $1 requests in one transaction
  sqlite3 "$db" "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<$1)
    INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText, ReportFormat)
    SELECT (SELECT COALESCE(MAX(Sequence),0) FROM tblReportQueue)+i, '$archive', 'rptTest',
           'qryTest', 'Select * from tblTest', '$format' FROM k"
}

add 1
t0=$(now)
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$tmp/prog/Reports" 2>"$tmp/stderr" &
pid=$!
waitfor 0
t1=$(now)
add "$n"
t2=$(now)
waitfor 0
t3=$(now)
rss=$(awk '/VmHWM/ {print $2 " " $3}' "/proc/$pid/status")
kill -TERM "$pid"
wait "$pid" && status=0 || status=$?
t4=$(now)
errors=$(sqlite3 "$db" "SELECT COUNT(*) FROM tblReportQueue WHERE ErrorMessage IS NOT NULL")
awk -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" -v e="$t4" -v n="$n" -v f="$format" \
    -v rss="$rss" -v status="$status" -v errors="$errors" 'BEGIN {
  printf "start to first %s report:  %.0f ms\n", f, (b - a) * 1000
  printf "%d %s requests:          %.0f ms (%.1f ms a request, polling included)\n", n, f, (d - c) * 1000, (d - c) * 1000 / n
  printf "SIGTERM to exit:            %.0f ms (exit status %d)\n", (e - d) * 1000, status
  printf "peak resident memory:       %s\n", rss
  printf "requests with an error:     %d\n", errors
}'
