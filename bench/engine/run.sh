#!/bin/sh
# Whole-process comparison: `quorlin report render` against headless Chromium
# printing an HTML page with the same rows, for a one-page report and for
# grouped reports of 1,000 and 20,000 rows, medians of three paired runs.
# Then the in-process benchmark.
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

# Medians of three paired runs: each round runs every tool once, one after
# the other, so a change in the machine's load falls on both alike.
runs=3
results="$work/results"
: >"$results"
record() {  # record KEY "seconds peak_MB pages"
  echo "$1 $2" >>"$results"
}
"$quorlin" report render "$test_db" rptTest "$work/warm.pdf" >/dev/null 2>&1  # warm the file cache
/usr/bin/python3 "$here/sales_html.py" "$test_db" "$work/t.html" test
for n in 1000 20000; do /usr/bin/python3 "$here/sales_html.py" "$work/sales-$n.sqlite" "$work/s$n.html"; done
for k in $(seq $runs); do
  record "test|quorlin" "$(measure "$work/t.pdf" "$quorlin" report render "$test_db" rptTest "$work/t.pdf")"
  record "test|chromium" "$(chromium_pdf "$work/t.html" "$work/tc.pdf")"
  for n in 1000 20000; do
    record "$n|quorlin" "$(measure "$work/s$n.pdf" "$quorlin" report render "$work/sales-$n.sqlite" rptSales "$work/s$n.pdf")"
    record "$n|snapshot" "$(measure "$work/s$n.snp" "$quorlin" report render "$work/sales-$n.sqlite" rptSales "$work/s$n.snp")"
    record "$n|chromium" "$(chromium_pdf "$work/s$n.html" "$work/c$n.pdf")"
  done
done

printf '%-26s %-10s %10s %9s %7s\n' report tool seconds peak_MB pages
median() {  # median KEY FIELD
  awk -v key="$1" -v f="$2" '$1 == key { print $f }' "$results" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
row() {  # row LABEL TOOL KEY
  printf '%-26s %-10s %10s %9s %7s\n' "$1" "$2" "$(median "$3" 2)" "$(median "$3" 3)" "$(median "$3" 4)"
}
row "one page (rptTest)" quorlin "test|quorlin"
row "one page (rptTest)" chromium "test|chromium"
for n in 1000 20000; do
  row "grouped, $n rows" quorlin "$n|quorlin"
  row "grouped, $n rows (snp)" quorlin "$n|snapshot"
  row "grouped, $n rows" chromium "$n|chromium"
done
echo
if [ -x "$build/bench/engine/engine_bench" ]; then "$build/bench/engine/engine_bench" 2>/dev/null; fi
