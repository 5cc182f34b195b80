#!/bin/sh
# The 1,000-row sales report by region and customer with a column chart of
# each customer's month totals in the customer's footer, against the same
# report without the chart: one warm PDF request in a process of its own,
# its time, the process's peak memory and how often the charts' row source
# ran (chart_bench). With a second build directory its runs go beside this
# build's in the same loop (before and after a change). Medians of --runs.
#   bench/engine/chart_bench.sh [--rows 1000] [--runs 3] BUILD_DIR [BEFORE_BUILD_DIR]
set -eu
rows=1000
runs=3
while [ $# -gt 0 ]; do
  case $1 in
    --rows) rows=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "usage: $0 [--rows N] [--runs N] BUILD_DIR [BEFORE_BUILD_DIR]" >&2; exit 2; }
after=$(cd "$1" && pwd)/bench/engine/chart_bench
before=""
[ $# -ge 2 ] && before=$(cd "$2" && pwd)/bench/engine/chart_bench
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$after" make "$work/sales.sqlite" "$rows"

builds="after"
[ -n "$before" ] && builds="before after"
i=1
while [ "$i" -le "$runs" ]; do
  for b in $builds; do
    bin=$after
    [ "$b" = before ] && bin=$before
    for r in rptCustomers rptCustomerCharts; do
      "$bin" run "$work/sales.sqlite" "$r" "$work/out.pdf" 2>/dev/null >>"$work/$b-$r"
    done
  done
  i=$((i + 1))
done

# The median of column $2 of file $1.
median() { cut -d' ' -f"$2" "$1" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
printf '%-8s %-20s %9s %8s %6s %8s\n' build report seconds peak_MB pages queries
for b in $builds; do
  for r in rptCustomers rptCustomerCharts; do
    f="$work/$b-$r"
    printf '%-8s %-20s %9s %8s %6s %8s\n' "$b" "$r" "$(median "$f" 1)" "$(median "$f" 2)" "$(median "$f" 3)" \
      "$(median "$f" 4)"
  done
done
