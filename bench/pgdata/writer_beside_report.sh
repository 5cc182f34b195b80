#!/bin/sh
# A site that writes to its PostgreSQL database while a long report prints,
# on two builds side by side:
#   bench/pgdata/writer_beside_report.sh NEW_QUORLIN OLD_QUORLIN [ROWS]
# A cluster of its own (a temporary folder, its Unix socket) holds the sample
# with ROWS orders (320,000 by default); rptCustomerOrders is rendered as a
# PDF by each build while
#   - pgbench inserts one row a transaction into tblVisits (which no report
#     reads) for 10 s, against pgbench alone for 10 s, and
#   - 20,000 orders for the first customer land in one transaction a second
#     into the render (the reproduction of a report whose passes disagree).
set -eu
new=$1 old=$2 rows=${3:-320000}
here=$(cd "$(dirname "$0")" && pwd)
sales="$here/../../examples/sales"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
. "$here/cluster.sh"
admin="postgresql:///sales?host=$work&port=5432&user=postgres"
report="postgresql:///sales?host=$work&port=5432&user=bench_report"
psql -X -q -d "postgresql:///postgres?host=$work&port=5432&user=postgres" \
  -c "CREATE ROLE bench_report LOGIN" -c "CREATE DATABASE sales"
(cd "$sales" && psql -X -q -v report_role=bench_report -d "$admin" -f postgresql.sql)
psql -X -q -v rows="$rows" -d "$admin" -f "$here/sales_rows.sql" \
  -c "CREATE TABLE tblVisits (ID serial PRIMARY KEY, Page text, Seen timestamptz)"
"$new" report import "$report" "$sales/rptCustomerOrderLines.json" >/dev/null
"$new" report import "$report" "$sales/rptCustomerOrders.json" >/dev/null
first=$(psql -X -At -d "$admin" -c "SELECT CustomerID FROM tblCustomers ORDER BY CustomerName LIMIT 1")
echo "INSERT INTO tblVisits (Page, Seen) VALUES ('/orders', now());" > "$work/visit.sql"
visits() {  # pgbench's rate and latency over 10 s
  "$pgbin/pgbench" -n -f "$work/visit.sql" -T 10 "$admin" 2>&1 | awk '/^latency average|^tps/ {printf "%s  ", $0}'
  echo
}
render() {
  s=$(date +%s.%N)
  set +e
  out=$("$1" report render "$report" rptCustomerOrders "$work/out.pdf" 2>&1)
  rc=$?
  set -e
  printf '  render %.1f s, exit %d: %s\n' "$(echo "$(date +%s.%N) - $s" | bc)" "$rc" "$(echo "$out" | tail -1 | cut -c1-200)"
}

echo "== PostgreSQL, $rows orders"
printf '  pgbench alone: '; visits
for build in new old; do
  eval bin=\$$build
  echo " $build build ($bin)"
  visits > "$work/visits.out" & v=$!
  render "$bin"
  wait $v
  printf '  pgbench beside it: %s\n' "$(cat "$work/visits.out")"
  psql -X -q -d "$admin" -c "DELETE FROM tblOrders WHERE OrderID >= 900000000"
  ( sleep 1; psql -X -q -d "$admin" -c "INSERT INTO tblOrders (OrderID, CustomerID, OrderDate, Product, Quantity, UnitPrice)
      SELECT 900000000 + i, $first, '2026-07-01', 'Site order', 1, 1.0 FROM generate_series(1, 20000) AS i" ) & b=$!
  render "$bin"
  wait $b
  psql -X -q -d "$admin" -c "DELETE FROM tblOrders WHERE OrderID >= 900000000"
done
