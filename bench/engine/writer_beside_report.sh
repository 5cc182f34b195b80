#!/bin/sh
# A site that writes while a long report prints, on two builds side by side:
#   bench/engine/writer_beside_report.sh NEW_QUORLIN OLD_QUORLIN SAMPLE_DB [ROWS]
# The sample's orders are grown to ROWS (320,000 by default) and
# rptCustomerOrders is rendered as a PDF by each build, once with the file in
# WAL mode and once with its rollback journal (the sample's own), while
#   - a writer inserts one row a transaction all through the render
#     (site_writer.py insert), against the same writer alone for 5 s, and
#   - 20,000 orders for the first customer land in one transaction a second
#     into the render (the reproduction of a report whose passes disagree).
# Last, the writer beside a read transaction held for 10 s and nothing else
# (site_writer.py hold), in either mode: what holding one read across a report
# costs a writer, apart from the report's own use of the machine; and in WAL
# mode the writer alone with its checkpoints off, its log growing as it does
# beside a held read.
set -eu
new=$1 old=$2 sample=$3 rows=${4:-320000}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/quorlin-writer-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
writer="python3 $here/site_writer.py"

cp "$sample" "$work/base.sqlite"
sqlite3 "$work/base.sqlite" ".parameter set :rows $rows" ".read $here/sales_rows.sql" \
  "CREATE TABLE tblVisits (ID INTEGER PRIMARY KEY, Page TEXT, Seen TEXT)"
first=$(sqlite3 "$work/base.sqlite" "SELECT CustomerID FROM tblCustomers ORDER BY CustomerName LIMIT 1")

fresh() {  # a copy of the grown file in journal mode $1
  cp "$work/base.sqlite" "$work/db.sqlite"
  rm -f "$work/db.sqlite-wal" "$work/db.sqlite-shm"
  sqlite3 "$work/db.sqlite" "PRAGMA journal_mode=$1" >/dev/null
}

render() {  # build $1: renders, prints the time, the exit status and the last line
  s=$(date +%s.%N)
  set +e
  out=$("$1" report render "$work/db.sqlite" rptCustomerOrders "$work/out.pdf" 2>&1)
  rc=$?
  set -e
  printf '  render %.1f s, exit %d: %s\n' "$(echo "$(date +%s.%N) - $s" | bc)" "$rc" "$(echo "$out" | tail -1 | cut -c1-300)"
}

for mode in wal delete; do
  echo "== journal mode $mode, $rows orders"
  fresh "$mode"
  $writer insert "$work/db.sqlite" & w=$!
  sleep 5; kill -TERM $w; printf '  writer alone: '; wait $w
  for build in new old; do
    eval bin=\$$build
    echo " $build build ($bin)"
    fresh "$mode"
    $writer insert "$work/db.sqlite" > "$work/writer.out" & w=$!
    render "$bin"
    kill -TERM $w; wait $w || true
    printf '  writer beside it: %s\n' "$(cat "$work/writer.out")"
    fresh "$mode"
    ( sleep 1; $writer burst "$work/db.sqlite" "$first" 20000 > "$work/burst.out" 2>&1 ) & b=$!
    render "$bin"
    wait $b || true
    printf '  with 20,000 orders a second in: %s\n' "$(cat "$work/burst.out")"
  done
done

for mode in wal delete; do
  echo "== a read held for 10 s, journal mode $mode"
  fresh "$mode"
  $writer hold "$work/db.sqlite" 10 & h=$!
  sleep 0.5
  $writer insert "$work/db.sqlite" > "$work/writer.out" & w=$!
  wait $h; kill -TERM $w; wait $w || true
  printf '  writer beside it: %s\n' "$(cat "$work/writer.out")"
done

echo "== WAL, no reader, the writer's automatic checkpoints off"
fresh wal
$writer insert "$work/db.sqlite" nocheckpoint & w=$!
sleep 5; kill -TERM $w; printf '  writer alone: '; wait $w
