#!/bin/sh
# Installs what is missing, builds, lays out the program folder build/Quorlin
# (queue databases, settings, a sample database, the report folder) and starts
# the queue server. Without a display the server runs on Qt's offscreen platform.
set -eu
cd "$(dirname "$0")"
scripts/install-deps
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
prog=build/Quorlin
mkdir -p "$prog"
cp build/server/console/Reports "$prog/Reports"
# Reports go to the web server's report folder when this user may write
# there, otherwise into the program folder.
reports=/var/www/html/reports
if ! { mkdir -p "$reports" 2>/dev/null && [ -w "$reports" ]; }; then
  reports="$(pwd)/$prog/reports"
fi
[ -e "$prog/Reportqueue.mdb" ] || build/tools/quorlin setup "$prog" --report-dir "$reports"
[ -e "$prog/sales.sqlite" ] || { [ -e build/examples/sales.sqlite ] && cp build/examples/sales.sqlite "$prog/sales.sqlite"; } || true
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
fi
exec "$prog/Reports"
