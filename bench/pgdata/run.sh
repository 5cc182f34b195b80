#!/bin/sh
# The grouped sample report of 1,000 and 20,000 rows rendered by `quorlin
# report render` from a SQLite file and from PostgreSQL (a cluster of its own
# in a temporary folder, reached over its Unix socket), the same rows in
# both: seconds and peak memory of the whole process, the median of three
# runs each, and a check that both engines printed the same text.
#   bench/pgdata/run.sh [BUILD_DIR]     (needs: scripts/install-deps --bench)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
quorlin="$build/tools/quorlin"
sample="$build/examples/sales.sqlite"
sales="$here/../../examples/sales"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
for tool in "$quorlin" "$sample" /usr/bin/time sqlite3 pdftotext psql "$pgbin/initdb"; do
  [ -e "$tool" ] || command -v "$tool" >/dev/null || { echo "missing: $tool (build, and run scripts/install-deps --bench)" >&2; exit 1; }
done
. "$here/cluster.sh"
admin() { echo "postgresql:///$1?host=$work&port=5432&user=postgres"; }
psql -X -q -d "$(admin postgres)" -c "CREATE ROLE bench_report LOGIN"

for n in 1000 20000; do
  cp "$sample" "$work/sales-$n.sqlite"
  printf '.parameter set :rows %s\n.read %s\n' "$n" "$here/../engine/sales_rows.sql" | sqlite3 "$work/sales-$n.sqlite"
  psql -X -q -d "$(admin postgres)" -c "CREATE DATABASE sales$n"
  (cd "$sales" && psql -X -q -v report_role=bench_report -d "$(admin "sales$n")" -f postgresql.sql)
  psql -X -q -v rows="$n" -d "$(admin "sales$n")" -f "$here/sales_rows.sql"
  "$quorlin" report import "postgresql:///sales$n?host=$work&port=5432&user=bench_report" "$sales/rptSales.json" >/dev/null 2>&1
done

# Prints "seconds peak_MB" of the median run (by time) of three.
measure() {
  for i in 1 2 3; do
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1
    cat "$work/time"
  done | sort -n | sed -n 2p | awk '{printf "%s %d", $1, $2 / 1024}'
}

printf '%-20s %-11s %8s %8s %6s\n' report database seconds peak_MB pages
for n in 1000 20000; do
  sqlite_db="$work/sales-$n.sqlite"
  pg_db="postgresql:///sales$n?host=$work&port=5432&user=bench_report"
  for engine in sqlite postgresql; do
    db=$sqlite_db
    [ "$engine" = postgresql ] && db=$pg_db
    out="$work/$engine-$n.pdf"
    "$quorlin" report render "$db" rptSales "$out" >/dev/null 2>&1  # warm the caches
    set -- $(measure "$quorlin" report render "$db" rptSales "$out")
    pages=$(pdfinfo "$out" 2>/dev/null | awk '/^Pages:/ {print $2}')
    printf '%-20s %-11s %8s %8s %6s\n' "grouped, $n rows" "$engine" "$1" "$2" "$pages"
  done
  pdftotext -layout "$work/sqlite-$n.pdf" "$work/sqlite-$n.txt"
  pdftotext -layout "$work/postgresql-$n.pdf" "$work/postgresql-$n.txt"
  cmp -s "$work/sqlite-$n.txt" "$work/postgresql-$n.txt" || echo "grouped, $n rows: the two engines printed different text" >&2
done
