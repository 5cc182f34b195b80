#!/bin/sh
# One round trip end to end, with timestamps: a caller (the Python class
# over libtamsek) makes N one-page RTF requests back to back against the
# Reports server, on a PostgreSQL queue of a cluster of its own (fsync off,
# as the queue benchmark's) or on the program folder's SQLite queue file,
# both programs under strace, which records every message to and from
# PostgreSQL, every sync of the queue file, the waits, the report's file
# writes and the caller's wake-ups. Prints the timeline of the last request
# and, over all requests but the first (which connects and prepares),
# per request and side: round trips to PostgreSQL, or syncs of the queue
# file and the time spent in them.
#   bench/client/queue_trace.sh [build folder] [N] [postgresql|sqlite]
# REPORTS and LIBRARY name another build's server and client library (the
# tools still come from the build folder).
set -eu
build=$(cd "${1:-build}" && pwd)
n=${2:-20}
backend=${3:-postgresql}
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
if [ "$backend" = postgresql ]; then
  "$build/tools/quorlin" setup --queue "$uri" >/dev/null
  printf '[queue]\nurl=%s\n' "$uri" >"$tmp/prog/quorlin.conf"
  queue=$uri
else
  queue=$tmp/prog/Reportqueue.mdb
fi
cp "${REPORTS:-$build/server/console/Reports}" "$tmp/prog/Reports"

# Only the calls that tell the story are traced (seccomp-filtered, so the
# others run at full speed): messages on sockets, waits, file writes.
calls=sendto,recvfrom,poll,ppoll,write,openat,rename,renameat2,fsync,fdatasync,clock_nanosleep,nanosleep
strace -f -ttt -T --seccomp-bpf -e trace=$calls -s 48 -o "$tmp/server.trace" "$tmp/prog/Reports" 2>"$tmp/server.err" &
server=$!
sleep 3
cat >"$tmp/caller.py" <<EOF
import os, time
from tamsek import CTamsek
t = CTamsek()
for i in range($n):
    os.write(2, b"call start\n")
    r = t.MakeReport("$queue", "$tmp/prog/Reportqueuearchive.mdb", "rptTest", "qryTest", "WHERE ID > 0", "RTF")
    os.write(2, ("call end " + r + "\n").encode())
EOF
PYTHONPATH="$src/client/python" TAMSEK_LIBRARY="${LIBRARY:-$build/client/libtamsek.so.1}" \
  strace -f -ttt -T --seccomp-bpf -e trace=$calls -s 48 -o "$tmp/caller.trace" /usr/bin/python3 "$tmp/caller.py" 2>"$tmp/caller.err"
sleep 0.5
# The server is strace's child; strace ends with it.
kill "$(pgrep -P "$server" -x Reports || echo "$server")" 2>/dev/null || true
wait "$server" 2>/dev/null || true
server=

/usr/bin/python3 - "$tmp/caller.trace" "$tmp/server.trace" "$tmp/reports" "$backend" <<'EOF'
import re, sys
caller, server, reports, backend = sys.argv[1:5]
line_re = re.compile(r'^(\d+) +(\d+\.\d+) (\w+)\((.*)$')
took_re = re.compile(r'<(\d+\.\d+)>$')
# A call strace saw begin and end apart ("<unfinished ...>", "resumed")
# keeps its start; its duration comes with the resumed line.
resumed_re = re.compile(r'^(\d+) +(\d+\.\d+) <\.\.\. (\w+) resumed>.*<(\d+\.\d+)>$')

def events(path):
    out, open_calls = [], {}
    for line in open(path, errors="replace"):
        line = line.rstrip("\n")
        m = line_re.match(line)
        if m:
            took = took_re.search(line)
            e = [float(m.group(2)), m.group(3), m.group(4), float(took.group(1)) if took else 0.0]
            out.append(e)
            if "<unfinished" in line:
                open_calls[(m.group(1), m.group(3))] = e
            continue
        r = resumed_re.match(line)
        if r and (r.group(1), r.group(3)) in open_calls:
            open_calls.pop((r.group(1), r.group(3)))[3] = float(r.group(4))
    return [tuple(e) for e in out]

c, s = events(caller), events(server)
starts = [t for t, call, rest, _ in c if call == "write" and "call start" in rest]
ends = [t for t, call, rest, _ in c if call == "write" and "call end" in rest]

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
    return sum(1 for t, call, rest, _ in evs if call == "sendto" and is_db(rest))

def syncs(evs):
    found = [took for t, call, rest, took in evs if call in ("fsync", "fdatasync")]
    return len(found), sum(found)

if len(starts) < 2:
    sys.exit("too few calls traced")
a, b = starts[-1], ends[-1]
print(f"the last request, {1000 * (b - a):.2f} ms, times from the call's start:")
timeline = [(t, "caller", call, rest, took) for t, call, rest, took in window(c, a, b)] + \
           [(t, "server", call, rest, took) for t, call, rest, took in window(s, a, b)]
for t, who, call, rest, took in sorted(timeline):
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
    elif call in ("fsync", "fdatasync"):
        what = f"{call} of the queue file, {1000 * took:.3f} ms"
    elif call in ("clock_nanosleep", "nanosleep"):
        what = f"sleeps {1000 * took:.3f} ms"
    elif call == "write":
        continue
    else:
        continue
    print(f"  {1000 * (t - a):8.3f} ms  {who:6}  {what}")
def median(values):
    return sorted(values)[len(values) // 2]

spans = [(starts[i], ends[i]) for i in range(1, len(starts))]
if backend == "postgresql":
    rc = [round_trips(window(c, x, y)) for x, y in spans]
    rs = [round_trips(window(s, x, y)) for x, y in spans]
    print(f"round trips to the database a request (median of {len(spans)}): caller {median(rc)}, server {median(rs)}")
else:
    for who, evs in (("caller", c), ("server", s)):
        found = [syncs(window(evs, x, y)) for x, y in spans]
        print(f"{who}: syncs of the queue file a request (median of {len(spans)}): {median([n for n, _ in found])},"
              f" {1000 * median([t for _, t in found]):.2f} ms in them")
print(f"round trip under strace (median of {len(spans)}): {1000 * median([y - x for x, y in spans]):.2f} ms")
EOF
