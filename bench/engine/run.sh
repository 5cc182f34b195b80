#!/bin/sh
# Whole-process comparison: `quorlin report render` against headless Chromium
# printing an HTML page with the same rows, for a one-page report and for
# grouped reports of 1,000 and 20,000 rows. Then the in-process benchmark.
#   bench/engine/run.sh [BUILD_DIR]     (needs: scripts/install-deps --bench)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
quorlin="$build/tools/quorlin"
sample="$build/examples/sales.sqlite"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
for tool in "$quorlin" "$sample" /usr/bin/time /usr/bin/chromium sqlite3 pdfinfo; do
  [ -e "$tool" ] || command -v "$tool" >/dev/null || { echo "missing: $tool (build, and run scripts/install-deps --bench)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$quorlin" setup "$work/prog" >/dev/null 2>&1
test_db="$work/prog/Reportqueuearchive.mdb"
for n in 1000 20000; do
  cp "$sample" "$work/sales-$n.sqlite"
  printf '.parameter set :rows %s\n.read %s\n' "$n" "$here/sales_rows.sql" | sqlite3 "$work/sales-$n.sqlite"
done

sandbox=""
[ "$(id -u)" -eq 0 ] && sandbox="--no-sandbox"

# Prints "seconds peak_MB pages" for one run of a command writing $out.
measure() {
  out=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1
  set -- $(cat "$work/time")
  echo "$1 $(($2 / 1024)) $(pdfinfo "$out" 2>/dev/null | awk '/^Pages:/ {print $2}')"
}

chromium_pdf() {
  html=$1
  out=$2
  profile=$(mktemp -d)
  measure "$out" /usr/bin/chromium --headless --disable-gpu --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --user-data-dir="$profile" $sandbox \
    --no-pdf-header-footer --print-to-pdf="$out" "file://$html"
  rm -rf "$profile"
}

printf '%-26s %-10s %10s %9s %7s\n' report tool seconds peak_MB pages
row() { printf '%-26s %-10s %10s %9s %7s\n' "$1" "$2" $3; }
"$quorlin" report render "$test_db" rptTest "$work/warm.pdf" >/dev/null 2>&1  # warm the file cache
row "one page (rptTest)" quorlin "$(measure "$work/t.pdf" "$quorlin" report render "$test_db" rptTest "$work/t.pdf")"
/usr/bin/python3 "$here/sales_html.py" "$test_db" "$work/t.html" test
row "one page (rptTest)" chromium "$(chromium_pdf "$work/t.html" "$work/tc.pdf")"
for n in 1000 20000; do
  row "grouped, $n rows" quorlin "$(measure "$work/s$n.pdf" "$quorlin" report render "$work/sales-$n.sqlite" rptSales "$work/s$n.pdf")"
  row "grouped, $n rows (snp)" quorlin "$(measure "$work/s$n.snp" "$quorlin" report render "$work/sales-$n.sqlite" rptSales "$work/s$n.snp")"
  /usr/bin/python3 "$here/sales_html.py" "$work/sales-$n.sqlite" "$work/s$n.html"
  row "grouped, $n rows" chromium "$(chromium_pdf "$work/s$n.html" "$work/c$n.pdf")"
done
echo
if [ -x "$build/bench/engine/engine_bench" ]; then "$build/bench/engine/engine_bench" 2>/dev/null; fi
