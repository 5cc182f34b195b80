#!/bin/sh
# Runs inside the throw-away root of deb_test.sh once systemd-nspawn has
# booted it, as a unit of its own (root): the package's units are started by
# systemd itself, with all their sandboxing, and used as a site uses them.
# A system call outside a unit's filter kills its program here (a drop-in),
# where the shipped SystemCallErrorNumber=EPERM would let the call fail
# quietly; no unit may have restarted by the end.
set -eu
state=/var/lib/quorlin
units="quorlin-reports.service quorlin-serve.service quorlin-archive.service"
fail() {
  echo "FAIL: $*" >&2
  journalctl -b --no-pager -n 80 -o cat >&2 || true
  exit 1
}
for unit in $units; do
  mkdir -p "/run/systemd/system/$unit.d"
  printf '[Service]\nSystemCallErrorNumber=kill\n' >"/run/systemd/system/$unit.d/kill.conf"
done
systemctl daemon-reload

# The first start lays out the folder (ExecStartPre) under the sandbox.
systemctl start quorlin-reports.service || fail "quorlin-reports did not start"
[ "$(stat -c %a "$state")" = 2770 ] || fail "the program folder is $(stat -c %a "$state")"
[ "$(stat -c %a "$state/.config")" = 700 ] ||
  fail "the printers' values are open to the group: $(stat -c %a "$state/.config")"
[ "$(stat -c '%a %U' "$state/REPORTS.DAT")" = "640 quorlin" ] || fail "REPORTS.DAT is $(stat -c '%a %U' "$state/REPORTS.DAT")"

# The sandbox is the program's: a system call filter, no capabilities, no
# new privileges (Type=notify: the start returns once Reports has its queue open).
main=$(systemctl show -P MainPID quorlin-reports.service)
for field in "Seccomp:	2" "NoNewPrivs:	1" "CapBnd:	0000000000000000"; do
  grep -qx "$field" "/proc/$main/status" || fail "Reports runs without $field: $(grep "${field%%:*}" "/proc/$main/status")"
done

# A page: a user of the group quorlin, as the README makes www-data one.
useradd --system --no-create-home --shell /usr/sbin/nologin --groups quorlin webpage
page() { setpriv --reuid=webpage --regid=webpage --init-groups "$@"; }
queue=$state/Reportqueue.mdb
# Pages write the queue databases and their -wal and -shm files, which
# SQLite makes with the database's mode: setup makes the databases the
# group's to write, whatever the unit's umask.
for db in "$state/Reportqueue.mdb" "$state/Reportqueuearchive.mdb"; do
  [ "$(stat -c '%a %G' "$db")" = "660 quorlin" ] || fail "$db is $(stat -c '%a %G' "$db")"
done

# The sample, with a report of a PNG and an SVG picture, a QR code, a chart
# and a subreport, and one that holds every row of a wide sort.
install -o quorlin -g quorlin -m 0660 /usr/share/doc/quorlin/examples/sales.sqlite "$state/sales.sqlite"
python3 - <<'PY' || fail "the test reports"
import base64, json, struct, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 96, 48, 8, 2, 0, 0, 0)) +
       chunk(b"IDAT", zlib.compress(b"".join(b"\0" + b"\x1f\x38\x64" * 96 for _ in range(48)))) + chunk(b"IEND", b""))
svg = b'<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20"><rect width="40" height="20" fill="#1f3864"/></svg>'
def box(kind, name, left, top, width, height, **props):
    return dict(type=kind, name=name, left=left, top=top, width=width, height=height, **props)
features = {"name": "rptFeatures", "recordSource": "qryCustomers", "detail": {"height": 5200, "controls": [
    box("image", "imgLogo", 0, 0, 1440, 720, sizeMode="stretch", pictureData=base64.b64encode(png).decode()),
    box("image", "imgMark", 1500, 0, 600, 300, pictureData=base64.b64encode(svg).decode()),
    box("barcode", "bcCustomer", 2200, 0, 1440, 1440, symbology="qr", controlSource='="QUORLIN-" & [CustomerID]'),
    box("chart", "chRegions", 0, 1600, 9000, 3000, chartType="column", format="Fixed",
        rowSource="SELECT Region, round(sum(Amount), 2) AS Amount FROM qrySales GROUP BY Region ORDER BY Region"),
    box("subreport", "subLines", 0, 4800, 7900, 300, report="rptCustomerOrderLines",
        linkMasterFields=["CustomerName"], linkChildFields=["CustomerName"])]}}
grow = {"name": "rptGrow", "recordSource": "qryGrow", "grouping": [{"field": "Filler", "order": "descending"}],
        "detail": {"height": 300, "controls": [box("textBox", "txtFiller", 0, 0, 9000, 280, controlSource="Filler")]}}
for report in (features, grow):
    with open("/tmp/%s.json" % report["name"], "w") as f:
        json.dump(report, f)
PY
sqlite3 "$state/sales.sqlite" "CREATE VIEW qryGrow AS WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n
  WHERE x < 500000) SELECT x AS ID, printf('%0500d', x) AS Filler FROM n"
quorlin report import "$state/sales.sqlite" /tmp/rptFeatures.json /tmp/rptGrow.json >/dev/null || fail "report import"

# Every writer: the printed PDF (cairo, fonts), Rich Text, both workbooks,
# HTML, the snapshot, and raw rows as CSV.
for request in "PDF %PDF-" "RTF {\\rtf" "XLS" "XLSX PK" "HTM <!DOCTYPE" "SNP" "CSV CustomerID"; do
  format=${request%% *}
  magic=${request#"$format"}
  magic=${magic# }
  if [ "$format" = CSV ]; then
    name=$(page tamsek make-report --wait-seconds 60 "$queue" "$state/sales.sqlite" rptCustomers qryCustomers "" CSV) ||
      fail "CSV: $name"
  else
    name=$(page tamsek make-report --wait-seconds 60 "$queue" "$state/sales.sqlite" rptFeatures "" "WHERE Region='East'" \
      "$format") || fail "$format: $name"
  fi
  page test -s "$state/reports/$name" || fail "$format: the page cannot read $name"
  [ -z "$magic" ] || [ "$(page head -c ${#magic} "$state/reports/$name")" = "$magic" ] || fail "$format: $name is no $format"
done
pdf=$(ls "$state"/reports/*.PDF)
[ "$(pdfimages -list "$pdf" | tail -n +3 | wc -l)" -ge 2 ] || fail "the PDF lacks its pictures: $(pdfimages -list "$pdf")"

# A requester database outside the program folder: ProtectSystem=strict
# keeps its folder read-only to the server, so rewriting a saved query fails
# until the drop-in the package ships among its examples names the folder.
install -d -o quorlin -g quorlin -m 2770 /srv/sites
install -o quorlin -g quorlin -m 0660 /usr/share/doc/quorlin/examples/sales.sqlite /srv/sites/sales.sqlite
east="SELECT o.OrderID, o.OrderDate, c.Region, c.CustomerName, o.Product, o.Quantity, o.UnitPrice,
  round(o.Quantity * o.UnitPrice, 2) AS Amount FROM tblOrders AS o JOIN tblCustomers AS c
  ON c.CustomerID = o.CustomerID WHERE c.Region = 'East'"
outside() { page tamsek make-report --wait-seconds 60 "$queue" /srv/sites/sales.sqlite rptSales qrySales "$east" PDF; }
answer=$(outside) && fail "a saved query outside the program folder was rewritten without the drop-in: $answer"
case $answer in
  *"readonly database"*) ;;
  *) fail "the read-only requester database gave: $answer" ;;
esac
mkdir -p /etc/systemd/system/quorlin-reports.service.d
cp /usr/share/doc/quorlin/examples/systemd/requester-databases.conf /etc/systemd/system/quorlin-reports.service.d/
systemctl daemon-reload
systemctl restart quorlin-reports.service
name=$(outside) || fail "the requester database with the drop-in: $name"
[ "$(page head -c 5 "$state/reports/$name")" = "%PDF-" ] || fail "the report from /srv/sites is no PDF"

# The memory limit reads /proc/self/statm (ProcSubset=pid keeps it): the
# report holding every row of a wide sort is stopped by it. No time limit
# (seconds=0), so only the memory limit can end it on a slow machine; the
# caller's wait is a guard against a hang.
runuser -u quorlin -- sh -c "printf '[limits]\nmemory_mb=48\nrow_memory_mb=0\nseconds=0\n' >$state/quorlin.conf"
systemctl restart quorlin-reports.service
answer=$(page tamsek make-report --wait-seconds 600 "$queue" "$state/sales.sqlite" rptGrow "" "" PDF) &&
  fail "the growing report was made: $answer"
[ "$answer" = "Report Error: The request needed more memory than the limit of 48 MB ([limits] memory_mb in quorlin.conf)." ] ||
  fail "the growing report gave: $answer"

# The gateway, with a token `quorlin token add` gave as root: the file keeps
# its owner and stays closed to the group's writes.
runuser -u quorlin -- sh -c "printf '[http]\nlisten=127.0.0.1:8480\n[databases]\nsales=$state/sales.sqlite\n' >>$state/quorlin.conf"
token=$(quorlin token add site --databases sales --folder "$state" 2>/dev/null) || fail "token add"
[ "$(stat -c '%a %U %G' "$state/quorlin.conf")" = "640 quorlin quorlin" ] ||
  fail "quorlin.conf is $(stat -c '%a %U %G' "$state/quorlin.conf") after token add"
page sh -c "echo 'me=sha256:00 *' >>$state/quorlin.conf" 2>/dev/null && fail "a page added a token"
systemctl start quorlin-serve.service || fail "quorlin-serve did not start"
for _ in $(seq 150); do
  curl -s -o /dev/null http://127.0.0.1:8480/metrics && break
  sleep 0.2
done
answer=$(curl -s -H "Authorization: Bearer $token" -d '{"report":"rptSales","database":"sales","format":"PDF"}' \
  http://127.0.0.1:8480/v1/reports) || fail "POST /v1/reports"
download=$(printf '%s' "$answer" | python3 -c 'import json, sys; print(json.load(sys.stdin)["download"])') ||
  fail "the gateway answered: $answer"
[ "$(curl -s "http://127.0.0.1:8480$download" | head -c 5)" = "%PDF-" ] || fail "the download is no PDF"

systemctl start quorlin-archive.service || fail "quorlin-archive failed"
[ "$(sqlite3 "$queue" 'SELECT count(*) FROM tblReportQueue')" = 0 ] || fail "the archive moved nothing"

# A PostgreSQL queue, on a cluster of this test's own, reached over TCP to
# this host (the one address Reports may reach, IPAddressAllow=localhost).
pgbin=$(ls -d /usr/lib/postgresql/*/bin | tail -n 1)
install -d -o postgres -g postgres /tmp/pg
runuser -u postgres -- "$pgbin/initdb" -D /tmp/pg/data --auth=trust -U postgres >/dev/null || fail "initdb"
runuser -u postgres -- "$pgbin/pg_ctl" -D /tmp/pg/data -l /tmp/pg/log -w \
  -o "-c listen_addresses=127.0.0.1 -c port=5432 -k /tmp/pg" start >/dev/null || fail "PostgreSQL: $(cat /tmp/pg/log)"
runuser -u postgres -- "$pgbin/psql" -h /tmp/pg -q -c "CREATE ROLE quorlin LOGIN" -c "CREATE DATABASE quorlin OWNER quorlin" ||
  fail "the queue's role and database"
uri=postgresql://quorlin@127.0.0.1:5432/quorlin
quorlin setup --queue "$uri" >/dev/null || fail "setup --queue"
runuser -u quorlin -- sh -c "printf '[queue]\nurl=$uri\n' >>$state/quorlin.conf"
systemctl restart quorlin-reports.service
name=$(page tamsek make-report --wait-seconds 60 "$uri" "$state/sales.sqlite" rptSales "" "WHERE Region='West'" PDF) ||
  fail "the PostgreSQL queue: $name"
[ "$(page head -c 5 "$state/reports/$name")" = "%PDF-" ] || fail "the PostgreSQL queue's $name is no PDF"

systemctl stop quorlin-serve.service quorlin-reports.service
for unit in $units; do
  [ "$(systemctl show -P Result "$unit")" = success ] || fail "$unit: $(systemctl show -P Result "$unit")"
  [ "$(systemctl show -P NRestarts "$unit")" = 0 ] || fail "$unit restarted"
done
for unit in $units; do
  systemd-analyze security --no-pager "$unit" 2>&1 | tail -n 1
done
echo "in_boot: ok"
