#!/bin/sh
# Time and peak memory of the grouped sales report (rptSales) at growing
# sizes in every report format, whole processes (`quorlin report render`),
# medians of paired runs. With a second build directory the same runs of
# that build go beside each of this one's (before and after a change).
#   bench/engine/sizes.sh [--rows "1000 10000 100000 1000000"] [--runs 3]
#                         [--formats "pdf htm rtf xls xlsx snp"]
#                         [--once-from ROWS] BUILD_DIR [BEFORE_BUILD_DIR]
# --once-from: sizes from ROWS on are run once (a 1M-row PDF takes minutes).
# Needs /usr/bin/time and sqlite3 (scripts/install-deps --bench).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
rows="1000 10000 100000 1000000"
runs=3
once_from=""
formats="pdf htm rtf xls xlsx snp"
while [ $# -gt 0 ]; do
  case $1 in
    --rows) rows=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --once-from) once_from=$2; shift 2 ;;
    --formats) formats=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "usage: $0 [--rows LIST] [--runs N] [--formats LIST] [--once-from ROWS] BUILD_DIR [BEFORE_BUILD_DIR]" >&2; exit 2; }
after=$(cd "$1" && pwd)/tools/quorlin
before=""
[ $# -ge 2 ] && before=$(cd "$2" && pwd)/tools/quorlin
sample=$(cd "$1" && pwd)/examples/sales.sqlite
for tool in "$after" ${before:+"$before"} "$sample" /usr/bin/time; do
  [ -e "$tool" ] || { echo "missing: $tool" >&2; exit 1; }
done
command -v sqlite3 >/dev/null || { echo "missing: sqlite3" >&2; exit 1; }
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
work=$(mktemp -d /tmp/quorlin-sizes-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Prints "seconds peak_MB cpu_seconds" of one render, or "failed". The CPU
# time (user and system) is what a loaded machine inflates least.
measure() {
  if /usr/bin/time -f "%e %M %U %S" -o "$work/time" "$@" >/dev/null 2>"$work/err"; then
    awk '{ printf "%s %.0f %.2f\n", $1, $2 / 1024, $3 + $4 }' "$work/time"
  else
    echo "failed"
  fi
}

# The median of the numbers on standard input ("failed" if any run failed).
median() {
  sort -n | awk '/failed/ { bad = 1 } { v[NR] = $1 } END { if (bad || NR == 0) print "failed"; else print v[int((NR + 1) / 2)] }'
}

printf '%9s %-4s %5s %12s %10s %12s %10s %12s %12s\n' rows fmt runs before_s before_MB after_s after_MB before_cpu_s after_cpu_s
for n in $rows; do
  db="$work/sales-$n.sqlite"
  cp "$sample" "$db"
  printf '.parameter set :rows %s\n.read %s\n' "$n" "$here/sales_rows.sql" | sqlite3 "$db"
  k=$runs
  [ -n "$once_from" ] && [ "$n" -ge "$once_from" ] && k=1
  for ext in $formats; do
    : > "$work/b"
    : > "$work/a"
    i=0
    while [ $i -lt $k ]; do
      # Paired: the two builds take turns, so a busy machine weighs on both.
      [ -n "$before" ] && measure "$before" report render "$db" rptSales "$work/out.$ext" >> "$work/b"
      measure "$after" report render "$db" rptSales "$work/out.$ext" >> "$work/a"
      i=$((i + 1))
    done
    bs=-; bm=-; bc=-
    if [ -n "$before" ]; then
      bs=$(cut -d' ' -f1 "$work/b" | median)
      bm=$(awk '{ print ($2 == "" ? "failed" : $2) }' "$work/b" | median)
      bc=$(awk '{ print ($3 == "" ? "failed" : $3) }' "$work/b" | median)
    fi
    as=$(cut -d' ' -f1 "$work/a" | median)
    am=$(awk '{ print ($2 == "" ? "failed" : $2) }' "$work/a" | median)
    ac=$(awk '{ print ($3 == "" ? "failed" : $3) }' "$work/a" | median)
    printf '%9s %-4s %5s %12s %10s %12s %10s %12s %12s\n' "$n" "$ext" "$k" "$bs" "$bm" "$as" "$am" "$bc" "$ac"
  done
  rm -f "$db" "$work"/out.*
done
