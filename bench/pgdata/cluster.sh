# A PostgreSQL cluster of the benchmark's own, sourced by its scripts: on
# return $work holds it (its socket too), $pgbin names the server's tools,
# and the cluster is stopped and removed when the script exits. As root the
# cluster belongs to the postgres user, as PostgreSQL requires.
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -n "$pgbin" ] || { echo "missing: PostgreSQL's server (run scripts/install-deps --bench)" >&2; exit 1; }
work=$(mktemp -d)
as_owner=""
if [ "$(id -u)" -eq 0 ]; then
  chown postgres "$work"
  as_owner="runuser -u postgres --"
fi
stop() {
  (cd / && $as_owner "$pgbin/pg_ctl" -D "$work/data" -m immediate -w stop >/dev/null 2>&1) || true
  rm -rf "$work"
}
trap stop EXIT
(cd / && $as_owner "$pgbin/initdb" -D "$work/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 --no-sync >/dev/null)
(cd / && $as_owner "$pgbin/pg_ctl" -D "$work/data" -l "$work/server.log" -w \
  -o "-c listen_addresses='' -c unix_socket_directories=$work -p 5432" start >/dev/null)
