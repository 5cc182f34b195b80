#!/bin/sh
# One PostgreSQL round trip end to end, with timestamps: a caller (the
# Python class over libtamsek) makes N one-page RTF requests back to back
# against the Reports server on a PostgreSQL queue of a cluster of its own
# (fsync off, as the queue benchmark's), both under strace, which records
# every message to and from the database, the report's file writes and the
# caller's wake-ups. Prints the timeline of the last request and, over all
# requests but the first (which prepares the statements and connects), the
# round trips to the database per request on each side.
#   bench/client/pg_trace.sh [build folder] [N]
set -eu
build=$(cd "${1:-build}" && pwd)
n=${2:-20}
src=$(cd "$(dirname "$0")/../.." && pwd)
pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
tmp=$(mktemp -d)
trap 'kill "$server" 2>/dev/null || true; as_owner "$pgbin/pg_ctl" -D "$tmp/pg" -m immediate -w stop >/dev/null 2>&1 || true; [ -n "${KEEP:-}" ] || rm -rf "$tmp"' EXIT
server=
# PostgreSQL refuses to run as root: the cluster then belongs to postgres.
if [ "$(id -u)" = 0 ]; then
  chown postgres "$tmp"
  as_owner() { (cd / && runuser -u postgres -- "$@"); }
else
  as_owner() { "$@"; }
fi
as_owner "$pgbin/initdb" -D "$tmp/pg" -U postgres -A trust -E UTF8 --locale=C.UTF-8 --no-sync >/dev/null
as_owner "$pgbin/pg_ctl" -D "$tmp/pg" -l "$tmp/pg.log" -w -o "-c listen_addresses='' -c unix_socket_directories=$tmp -p 5439 -c fsync=off" start >/dev/null
uri="postgresql:///postgres?host=$tmp&port=5439&user=postgres"

export HOME="$tmp/home" QT_QPA_PLATFORM=offscreen
mkdir -p "$HOME" "$tmp/reports"
"$build/tools/quorlin" setup "$tmp/prog" --report-dir "$tmp/reports" >/dev/null
"$build/tools/quorlin" setup --queue "$uri" >/dev/null
printf '[queue]\nurl=%s\n' "$uri" >"$tmp/prog/quorlin.conf"
cp "$build/server/console/Reports" "$tmp/prog/Reports"

# Only the calls that tell the story are traced (seccomp-filtered, so the
# others run at full speed): messages on sockets, waits, file writes.
calls=sendto,recvfrom,poll,ppoll,write,openat,rename,renameat2
strace -f -ttt --seccomp-bpf -e trace=$calls -s 48 -o "$tmp/server.trace" "$tmp/prog/Reports" 2>"$tmp/server.err" &
server=$!
sleep 3
cat >"$tmp/caller.py" <<EOF
import os, time
from tamsek import CTamsek
t = CTamsek()
for i in range($n):
    os.write(2, b"call start\n")
    r = t.MakeReport("$uri", "$tmp/prog/Reportqueuearchive.mdb", "rptTest", "qryTest", "WHERE ID > 0", "RTF")
    os.write(2, ("call end " + r + "\n").encode())
EOF
PYTHONPATH="$src/client/python" TAMSEK_LIBRARY="$build/client/libtamsek.so.1" \
  strace -f -ttt --seccomp-bpf -e trace=$calls -s 48 -o "$tmp/caller.trace" /usr/bin/python3 "$tmp/caller.py" 2>"$tmp/caller.err"
sleep 0.5
# The server is strace's child; strace ends with it.
kill "$(pgrep -P "$server" -x Reports || echo "$server")" 2>/dev/null || true
wait "$server" 2>/dev/null || true
server=

/usr/bin/python3 - "$tmp/caller.trace" "$tmp/server.trace" "$tmp/reports" <<'EOF'
import re, sys
caller, server, reports = sys.argv[1:4]
line_re = re.compile(r'^(\d+) +(\d+\.\d+) (\w+)\((.*)$')

def events(path):
    out = []
    for line in open(path, errors="replace"):
        m = line_re.match(line)
        if m:
            out.append((float(m.group(2)), m.group(3), m.group(4)))
    return out

c, s = events(caller), events(server)
starts = [t for t, call, rest in c if call == "write" and "call start" in rest]
ends = [t for t, call, rest in c if call == "write" and "call end" in rest]

def is_db(rest):
    # Messages of the PostgreSQL protocol: Query, Parse, Bind, Sync...
    return re.match(r'\d+, "[QPBDESHC]', rest) is not None

def label(rest):
    text = rest.split('"', 2)[1] if '"' in rest else rest
    names = re.findall(r'quorlin_\w+', text)
    kind = {"Q": "query", "P": "prepare", "B": "bind/execute"}.get(text[:1], text[:1])
    return kind + (" " + " ".join(dict.fromkeys(names)) if names else "")

def window(evs, a, b):
    return [e for e in evs if a <= e[0] <= b]

def round_trips(evs):
    return sum(1 for t, call, rest in evs if call == "sendto" and is_db(rest))

if len(starts) < 2:
    sys.exit("too few calls traced")
a, b = starts[-1], ends[-1]
print(f"the last request, {1000 * (b - a):.2f} ms, times from the call's start:")
timeline = [(t, "caller", call, rest) for t, call, rest in window(c, a, b)] + \
           [(t, "server", call, rest) for t, call, rest in window(s, a, b)]
for t, who, call, rest in sorted(timeline):
    if call == "sendto" and is_db(rest):
        what = "-> database: " + label(rest)
    elif call == "recvfrom" and "EAGAIN" in rest:
        continue  # nothing more to read yet
    elif call == "recvfrom":
        what = "<- database: notification" if re.match(r'\d+, "A', rest) else "<- database"
    elif call in ("poll", "ppoll"):
        what = "waits (" + call + ")"
    elif call == "write" and "call " in rest:
        what = rest.split('"')[1].replace("\\n", "")
    elif call in ("openat", "rename", "renameat2") and reports in rest:
        what = call + " " + rest.split('"')[1].rsplit("/", 1)[-1]
    elif call == "write":
        continue
    else:
        continue
    print(f"  {1000 * (t - a):8.3f} ms  {who:6}  {what}")
counts_c = [round_trips(window(c, starts[i], ends[i])) for i in range(1, len(starts))]
counts_s = [round_trips(window(s, starts[i], ends[i])) for i in range(1, len(starts))]
print(f"round trips to the database a request (median of {len(counts_c)}): caller {sorted(counts_c)[len(counts_c) // 2]},"
      f" server {sorted(counts_s)[len(counts_s) // 2]}")
EOF
