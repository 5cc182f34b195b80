#!/bin/sh
# Installs what is missing, builds what it runs (the server, the tools, the
# client and the sample database; not the tests or benchmarks), lays out the
# program folder build/Quorlin (queue databases, settings, the sample
# database, the report folder) and starts the queue server, saying where
# everything is and how to ask for a first report. Without a display the
# server runs on Qt's offscreen platform; Ctrl-C or SIGTERM stops it.
set -eu
cd "$(dirname "$0")"
scripts/install-deps
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target Reports quorlin tamsek tamsek_tool sample_database
root=$(pwd)
prog="$root/build/Quorlin"
mkdir -p "$prog"
# The report folder lies in the program folder, outside any web root: pages
# hand each report to the visitor who asked for it (examples/).
[ -e "$prog/Reportqueue.mdb" ] || build/tools/quorlin setup "$prog" --report-dir "$prog/reports" >/dev/null
[ -e "$prog/sales.sqlite" ] || cp build/examples/sales.sqlite "$prog/sales.sqlite"
reports=$(sed -n 2p "$prog/REPORTS.DAT" | tr -d '\r"')
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
fi
echo "program folder:  $prog"
echo "queue:           $prog/Reportqueue.mdb"
echo "report folder:   $reports"
echo "sample database: $prog/sales.sqlite"
build/server/console/Reports --folder "$prog" &
server=$!
trap 'kill -TERM "$server" 2>/dev/null || true' INT TERM
# The server holds Reports.lock in its folder from its start to its end.
tries=0
while flock -n "$prog/Reports.lock" true 2>/dev/null; do
  kill -0 "$server" 2>/dev/null || { wait "$server" || exit $?; exit 1; }
  tries=$((tries + 1))
  [ "$tries" -lt 100 ] || { echo "run.sh: the server did not start within 10 seconds" >&2; kill -TERM "$server"; exit 1; }
  sleep 0.1
done
echo "the server is ready (pid $server); ask for a first report with:"
echo "  $root/build/client/tool/tamsek make-report --wait-seconds 60 $prog/Reportqueue.mdb $prog/sales.sqlite rptSales \"\" \"WHERE Region='East'\" PDF"
status=0
wait "$server" || status=$?
# A signal interrupts the first wait; the second waits for the server's end.
if kill -0 "$server" 2>/dev/null; then wait "$server" || status=$?; fi
exit "$status"
