# Sourced by the console benchmarks once they have set $build (and
# optionally $reports, another Reports program): lays out a program folder
# with `quorlin setup` in a temporary folder removed on exit, and sets tmp,
# db and archive.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home"
mkdir -p "$HOME" "$tmp/reports"
"$build/tools/quorlin" setup "$tmp/prog" --report-dir "$tmp/reports" >/dev/null
"$build/tools/quorlin" printer install Win2PDF >/dev/null
cp "${reports:-$build/server/console/Reports}" "$tmp/prog/Reports"
db="$tmp/prog/Reportqueue.mdb"
archive="$tmp/prog/Reportqueuearchive.mdb"
now() { date +%s.%N; }
