#!/bin/sh
# Whole-process run of the Reports server, offscreen: the time from SIGTERM
# to exit while a long report is under way, once inside a query that never
# ends and once inside the layout and PDF of a report of ROWS rows.
#   bench/console/stop_bench.sh [build folder] [runs] [rows]
set -eu
build=${1:-build}
runs=${2:-5}
rows=${3:-200000}
. "$(dirname "$0")/program_folder.sh"

view() {  # qryTest as rows 1..$1 of rptTest's fields; "" for no end
  limit=${1:+"WHERE x < $1"}
  sqlite3 "$archive" "DROP VIEW qryTest; CREATE VIEW qryTest AS SELECT x AS ID, 'Customer ' || x AS Name,
    'East' AS Region, x * 1.5 AS Amount, '2024-01-01' AS OrderDate FROM (WITH RECURSIVE n(x) AS
    (SELECT 1 UNION ALL SELECT x + 1 FROM n $limit) SELECT x FROM n)"
}

stop_once() {  # $1: what; waits $2 s inside the report, then SIGTERM
  sqlite3 "$db" "DELETE FROM tblReportQueue; INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName,
    QueryName, QueryText, ReportFormat) VALUES (1, '$archive', 'rptTest', 'qryTest', '', 'PDF')"
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$tmp/prog/Reports" 2>>"$tmp/stderr" &
  pid=$!
  until [ "$(sqlite3 "$db" "SELECT COUNT(*) FROM sqlite_master WHERE name='quorlin_request_starts'")" = 1 ] &&
        [ "$(sqlite3 "$db" "SELECT COUNT(*) FROM quorlin_request_starts")" = 1 ]; do sleep 0.02; done
  sleep "$2"
  t0=$(now)
  kill -TERM "$pid"
  wait "$pid" && status=0 || status=$?
  t1=$(now)
  left=$(ls "$tmp/reports" | wc -l)
  awk -v a="$t0" -v b="$t1" -v w="$1" -v s="$status" -v l="$left" \
    'BEGIN { printf "%-28s SIGTERM to exit %4.0f ms (exit status %d, files left %d)\n", w, (b - a) * 1000, s, l }'
}

view ""
i=0; while [ "$i" -lt "$runs" ]; do stop_once "never-ending query:" 1; i=$((i + 1)); done
view "$rows"
i=0; while [ "$i" -lt "$runs" ]; do stop_once "$rows-row report:" 3; i=$((i + 1)); done
