#!/bin/sh
# Builds the sample database from the SQL and CSV files beside this script.
#   build_sales.sh QUORLIN OUT.sqlite
set -eu
quorlin=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
tmp="$out.tmp"
rm -f "$tmp"
(cd "$here" && sqlite3 -bail "$tmp" < schema.sql)
"$quorlin" report import "$tmp" "$here/rptSales.json" >/dev/null
"$quorlin" report import "$tmp" "$here/rptCustomers.json" >/dev/null
# The subreport and the report that prints it, checked together.
"$quorlin" report import "$tmp" "$here/rptCustomerOrders.json" "$here/rptCustomerOrderLines.json" >/dev/null
mv -f "$tmp" "$out"
