#!/bin/sh
# Whole-process benchmark of the writers (time and peak memory of each run):
# the raw export of 65,000 rows x 8 columns beside python3-xlwt writing the
# same rows and LibreOffice converting the same rows from CSV to XLS, then the
# 1,000-row grouped report as RTF, XLS and HTML.
#   bench/export/run.sh [BUILD_DIR]      (default: build)
# Needs /usr/bin/time, python3-xlwt and libreoffice-calc-nogui
# (scripts/install-deps --bench).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
bench="$build/bench/export/export_bench"
[ -x "$bench" ] || { echo "build export_bench first: cmake --build $build --target export_bench" >&2; exit 2; }
work=$(mktemp -d /tmp/quorlin-export-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
rows=65000

# The same rows as a SQLite table and as CSV.
sqlite3 "$work/sales.db" <<SQL
CREATE TABLE tblSales(Id INTEGER, Customer TEXT, Region TEXT, Sold DATE, Quantity INTEGER,
                      Price REAL, Amount REAL, Note TEXT);
WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < $rows)
INSERT INTO tblSales SELECT i, 'Customer ' || (i % 5000), 'Region ' || (i % 7),
  date('2020-01-01', '+' || (i % 1500) || ' days'), i % 97, (i % 1000) / 4.0,
  (i % 97) * ((i % 1000) / 4.0), 'Note ' || i FROM c;
SQL
sqlite3 -header -csv "$work/sales.db" "SELECT * FROM tblSales" > "$work/sales.csv"

measure() {  # label, then the command; prints seconds and peak MB
  label=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" > "$work/out" 2> "$work/err" || {
    echo "$label failed:" >&2; cat "$work/err" >&2; return 1; }
  read -r secs kb < "$work/time"
  # export_bench prints the writer's own time in ms, finer than the process's.
  own=$(grep -Ex '[0-9.]+' "$work/out" | head -1 || true)
  printf '%-44s %8.2f s %8.1f MB%s\n' "$label" "$secs" "$(echo "$kb / 1024" | bc -l)" \
    "${own:+   (writer alone: $own ms)}"
  echo "$secs" > "$work/last"
}

echo "raw export, $rows rows x 8 columns"
measure "quorlin (export_bench raw)" "$bench" raw "$work/sales.db" tblSales "$work/q.xls"
ours=$(cat "$work/last")
measure "python3-xlwt" /usr/bin/python3 "$here/xlwt_rows.py" "$work/sales.db" tblSales "$work/x.xls"
xlwt=$(cat "$work/last")
measure "LibreOffice headless, CSV to XLS" soffice --headless "-env:UserInstallation=file://$work/lo" \
  --convert-to xls --outdir "$work/lo-out" "$work/sales.csv"
lo=$(cat "$work/last")
[ -f "$work/lo-out/sales.xls" ] || echo "LibreOffice wrote no file" >&2
ls -l "$work/q.xls" "$work/x.xls" "$work/lo-out/sales.xls" | awk '{printf "  %-40s %10d bytes\n", $NF, $5}'
echo "$ours $xlwt $lo" | awk '{ printf "  speed-up: %.1fx over xlwt, %.1fx over LibreOffice\n", $2 / ($1 > 0.005 ? $1 : 0.005), $3 / ($1 > 0.005 ? $1 : 0.005) }'

echo "grouped report, 1,000 detail rows"
for f in rtf xls htm; do
  measure "report as $f" "$bench" report "$f" 1000 "$work/report.$f"
done
ls -l "$work"/report.* | awk '{printf "  %-40s %10d bytes\n", $NF, $5}'
