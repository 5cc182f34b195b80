"""The programs as a site installs them, from a staging root that `cmake
--install` filled (install_stage.cmake): the installed `quorlin` lays out the
program folders and imports the reports, the installed `Reports` serves them
without a display (no DISPLAY, no QT_QPA_PLATFORM), and requests arrive
through the installed `tamsek`, through `quorlin serve` and as rows written
by hand. Every file is read back by a reader that is not Quorlin's (poppler,
xlrd, openpyxl, LibreOffice, html5lib, csv, zbarimg); a snapshot through
`quorlin snapshot`.

Each site is one program folder with one server, and the sites work side by
side, each test waiting for its own site's work:

- every format code makes its file, read back whole;
- a request's P1 reaches the report from tamsek, from the gateway's
  `values` and from a row written by hand;
- pictures, a chart, a barcode and a subreport print in one report;
- each of `[limits] seconds`, `pages`, `memory_mb` and `output_mb` ends its
  request with its documented text, leaving no file, and the next request
  is served;
- SIGTERM inside a request that never ends: exit 0, no file, the row
  waits; two kills inside it, and the next start completes it with the
  "stopped twice" error;
- a PostgreSQL queue and a PostgreSQL requester database, on a cluster of
  the test's own; a page archiving it, then `quorlin archive` as the timer
  runs it, trimming the archive by `[archive] keep_days`;
- the folder as the README sets it up, with real users (as root): the
  server's user and a page's user that shares only its group; the page
  queues and archives, and leaves its -wal and -shm files behind, which
  `quorlin archive` as the timer (the server's user) works past; the
  archive trimmed, the queue's free pages given back, old report files
  removed by `keep_hours`, each said in one line; and each failure of the
  archiving commands with its exit status and its reason on stderr.
- the log of a normal run (start, a report made, one failed, stop), one
  line per event in the journal's form, and what a service manager hears on
  a notification socket of the test's own (READY, STATUS, the watchdog).

Slow work here never ends by itself (a recursive query without end, a sort
of far more rows than the limit allows): a limit, a stop or a kill ends it.
Waits only guard against hangs.

  shipped_test.py PREFIX      (the installed /usr inside the staging root)
"""

import atexit
import base64
import concurrent.futures
import csv
import json
import os
import grp
import pwd
import re
import shutil
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
import zlib

import html5lib
import openpyxl
import xlrd

from staged import end_group, library_folder

PREFIX = os.path.abspath(sys.argv[1])
del sys.argv[1]
QUORLIN = os.path.join(PREFIX, "bin", "quorlin")
TAMSEK = os.path.join(PREFIX, "bin", "tamsek")
REPORTS = os.path.join(PREFIX, "libexec", "quorlin", "Reports")
EXAMPLES = os.path.join(PREFIX, "share", "doc", "quorlin", "examples")
SAMPLE = os.path.join(EXAMPLES, "sales.sqlite")

HANG = 120  # seconds: only a hang waits this long
DEADLINE = time.monotonic() + 240  # the whole run's, inside CTest's TIMEOUT, so the clean-up runs
ROOT = tempfile.mkdtemp(prefix="quorlin-shipped-")
PROCESSES = []  # every process started here, each the leader of its own group
LOCK = threading.RLock()  # reentrant: a signal's clean-up may interrupt its holder
ENDING = False  # set by the clean-up: no process starts after it
AT_END = []  # clean-ups, run last first

# A condition that never becomes true, over a recursive query that never
# ends: the request runs until something ends it.
ENDLESS_WHERE = ("WHERE EXISTS (WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) "
                 "SELECT 1 FROM n WHERE x = 0)")
STOPPED_TWICE = "The server stopped twice while producing this report; it is not tried again."


def environment(config_home):
    """The environment of a server machine: no display, and the loader finds
    the installed library (the cache `cmake --install` renews is the
    machine's, which a staging root does not reach)."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env["LD_LIBRARY_PATH"] = library_folder(PREFIX)
    env["QUORLIN_CONFIG_HOME"] = config_home  # the printers' values, as the service has them
    return env


def spawn(argv, env=None, cwd=None, out=None, err=None):
    """Starts a process in a group of its own, which the clean-up ends."""
    with LOCK:
        if ENDING:
            raise AssertionError("the run is being ended")
        p = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                             start_new_session=True, text=True, errors="replace")
        PROCESSES.append(p)
    return p


def start(argv, env, log, cwd=None):
    """A server: its output appended to `log`."""
    with open(log, "ab") as out:
        return spawn(argv, env, cwd, out, out)


def run(argv, env=None, cwd=None, check=True):
    """Runs a tool to its end; a failure raises with what it printed."""
    p = spawn(argv, env, cwd, subprocess.PIPE, subprocess.PIPE)
    try:
        out, err = p.communicate(timeout=HANG)
    except subprocess.TimeoutExpired:
        end_group(p)
        raise AssertionError("%s did not end within %d seconds" % (" ".join(argv), HANG))
    if check and p.returncode != 0:
        raise AssertionError("%s exited %d:\n%s%s" % (" ".join(argv), p.returncode, out, err))
    return subprocess.CompletedProcess(argv, p.returncode, out, err)


def end_groups():
    with LOCK:
        for p in PROCESSES:
            end_group(p)


@atexit.register
def clean_up():
    """Ends every process started here and removes every folder, at the end
    of the run, on a failure, and when the run itself is stopped."""
    global ENDING
    with LOCK:
        ENDING = True
    while True:
        with LOCK:
            if not AT_END:
                return
            step = AT_END.pop()
        try:
            step()
        except Exception as e:  # the other steps still run
            sys.stderr.write("clean-up: %s\n" % e)


def on_signal(number, frame):
    clean_up()
    os._exit(128 + number)


AT_END.extend([lambda: shutil.rmtree(ROOT, ignore_errors=True), end_groups])
for _number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(_number, on_signal)


def side_by_side(*calls):
    """Runs each (function, arguments...) in a thread of its own; returns
    their futures, in order. The threads are daemons: a hung one never holds
    up the end of the run and its clean-up."""
    futures = [concurrent.futures.Future() for _ in calls]

    def body(future, function, *args):
        try:
            future.set_result(function(*args))
        except BaseException as e:
            future.set_exception(e)
    for future, call in zip(futures, calls):
        threading.Thread(target=body, args=(future, *call), daemon=True).start()
    return futures


def wait_for(what, probe, timeout=HANG):
    """Polls `probe` until it gives a true value, which it returns."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.05)


def png(width, height, rgb):
    """A plain PNG of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def box(kind, name, left, top, width, height, **props):
    return dict(type=kind, name=name, left=left, top=top, width=width, height=height, **props)


# The reports the sites import beside the sample's own.
REPORT_DEFINITIONS = [
    # The request's P1 in the report header.
    {"name": "rptPrepared", "recordSource": "SELECT CustomerName FROM tblCustomers WHERE CustomerID = 1",
     "reportHeader": {"height": 400, "controls": [
         box("textBox", "txtPrepared", 0, 0, 9000, 300, controlSource='="Prepared for " & [P1]')]},
     "detail": {"height": 300, "controls": [box("textBox", "txtName", 0, 0, 5000, 280, controlSource="CustomerName")]}},
    # A picture, a chart and a QR code above each customer, and its order
    # lines under it (the sample's subreport).
    {"name": "rptFeatures", "recordSource": "qryCustomers",
     "detail": {"height": 5200, "controls": [
         box("image", "imgLogo", 0, 0, 1440, 720, sizeMode="stretch",
             pictureData=base64.b64encode(png(96, 48, (0x1f, 0x38, 0x64))).decode()),
         box("barcode", "bcCustomer", 1800, 0, 1440, 1440, symbology="qr",
             controlSource='="QUORLIN-CUSTOMER-" & [CustomerID]'),
         box("textBox", "txtCustomer", 3600, 0, 5000, 300, controlSource="CustomerName"),
         box("chart", "chRegions", 0, 1600, 9000, 3000, chartType="column", format="Fixed",
             rowSource="SELECT Region, round(sum(Amount), 2) AS Amount FROM qrySales GROUP BY Region ORDER BY Region"),
         box("subreport", "subLines", 0, 4800, 7900, 300, report="rptCustomerOrderLines",
             linkMasterFields=["CustomerName"], linkChildFields=["CustomerName"])]}},
    # One page for each order: far more pages than the pages limit.
    {"name": "rptManyPages", "recordSource": "SELECT OrderID FROM tblOrders",
     "detail": {"height": 300, "forceNewPage": "after",
                "controls": [box("textBox", "txtOrder", 0, 0, 2000, 280, controlSource="OrderID")]}},
    # Sorted by a wide text over half a million rows (some 250 MB): far
    # more than the memory limit lets a request hold.
    {"name": "rptGrow", "recordSource": "qryGrow", "grouping": [{"field": "Filler", "order": "descending"}],
     "detail": {"height": 300, "controls": [box("textBox", "txtFiller", 0, 0, 9000, 280, controlSource="Filler")]}},
]
GROW_VIEW = ("CREATE VIEW qryGrow AS WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 500000) "
             "SELECT x AS ID, printf('%0500d', x) AS Filler FROM n")


def pdf_text(path):
    return run(["pdftotext", "-layout", path, "-"]).stdout


def pdf_pages(path):
    return int(re.search(r"^Pages:\s+(\d+)", run(["pdfinfo", path]).stdout, re.M).group(1))


def sample_facts(db):
    """What the sample's reports must show, read from the database itself."""
    with sqlite3.connect(db) as c:
        orders, total = c.execute("SELECT count(*), sum(Amount) FROM qrySales").fetchone()
        columns = [d[0] for d in c.execute("SELECT * FROM qrySales LIMIT 0").description]
        rows = c.execute("SELECT * FROM qrySales").fetchall()
    return {"orders": orders, "total": total, "columns": columns, "rows": rows}


class Site:
    """A program folder laid out by the installed tool, as a site sets one
    up: `quorlin setup`, the PDF printer, Reports beside its files, a copy
    of the sample database with the test reports, and quorlin.conf."""

    def __init__(self, name, conf="", queue_url=None):
        self.dir = os.path.join(ROOT, name)
        os.makedirs(self.dir)
        self.prog = os.path.join(self.dir, "prog")
        self.reports = os.path.join(self.dir, "reports")
        self.env = environment(os.path.join(self.dir, "config"))
        self.env["TMPDIR"] = os.path.join(self.dir, "tmp")
        os.makedirs(self.env["TMPDIR"])
        self.log = os.path.join(self.dir, "server.log")
        self.server = None
        self.quorlin("setup", self.prog, "--report-dir", self.reports)
        self.quorlin("printer", "install", "Win2PDF")
        self.queue_file = os.path.join(self.prog, "Reportqueue.mdb")
        self.queue = queue_url or self.queue_file
        # The program serves the folder that holds it: a link to the
        # installed file, as a copy would be.
        self.program = os.path.join(self.prog, "Reports")
        try:
            os.link(REPORTS, self.program)
        except OSError:
            shutil.copy2(REPORTS, self.program)
        with open(os.path.join(self.prog, "quorlin.conf"), "w") as f:
            f.write(conf + ("[queue]\nurl=%s\n" % queue_url if queue_url else ""))
        self.db = os.path.join(self.dir, "sales.sqlite")
        shutil.copy(SAMPLE, self.db)
        with sqlite3.connect(self.db) as c:
            c.execute(GROW_VIEW)
        self.import_reports(self.db)

    def quorlin(self, *args, check=True):
        return run([QUORLIN, *args], env=self.env, check=check)

    def import_reports(self, db):
        files = []
        for d in REPORT_DEFINITIONS:
            files.append(os.path.join(self.dir, d["name"] + ".json"))
            with open(files[-1], "w") as f:
                json.dump(d, f)
        self.quorlin("report", "import", db, *files)

    def start(self, *args):
        self.server = start([self.program, *args], self.env, self.log)

    def stop(self):
        """SIGTERM, as systemd stops the service; returns the exit status."""
        self.server.terminate()
        return self.server.wait(HANG)

    def kill(self):
        self.server.kill()
        self.server.wait(HANG)

    def tamsek(self, report, query_name, query_text, fmt, *values, db=None):
        """MakeReport through the installed tool: (exit status, its line)."""
        r = run([TAMSEK, "make-report", "--wait-seconds", str(HANG), self.queue, db or self.db, report,
                 query_name, query_text, fmt, *values], env=self.env, check=False)
        if r.returncode not in (0, 1):
            raise AssertionError("tamsek make-report exited %d: %s%s" % (r.returncode, r.stdout, r.stderr))
        return r.returncode, r.stdout.strip()

    def insert(self, report, query_name, query_text, fmt, values=()):
        """A request written straight into the queue file, as a page without
        the library would: the next number from tblReportQueue_ID and a
        waiting row, in one transaction. Returns the number."""
        c = sqlite3.connect(self.queue, timeout=HANG, isolation_level=None)
        try:
            c.execute("BEGIN IMMEDIATE")
            (sequence,) = c.execute("SELECT NextCounter FROM tblReportQueue_ID").fetchone()
            c.execute("UPDATE tblReportQueue_ID SET NextCounter = NextCounter + 1")
            p = list(values) + [" "] * (10 - len(values))
            c.execute("INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText, "
                      "ReportFormat, P1, P2, P3, P4, P5, P6, P7, P8, P9, P10) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      (sequence, self.db, report, query_name, query_text, fmt, *p))
            c.execute("COMMIT")
        finally:
            c.close()
        return sequence

    def query(self, sql, *args):
        """Reads the queue file as another program would, while the server runs."""
        c = sqlite3.connect("file:%s?mode=ro" % self.queue_file, uri=True, timeout=HANG)
        try:
            return c.execute(sql, args).fetchall()
        except sqlite3.OperationalError as e:
            if "no such table" in str(e):
                return []
            raise
        finally:
            c.close()

    def completed(self, sequence):
        """(ReportFile, ErrorMessage) of a completed row, waiting for it."""
        return wait_for("request %d" % sequence, lambda: self.query(
            "SELECT ReportFile, ErrorMessage FROM tblReportQueue WHERE Sequence = ? AND Complete = 1",
            sequence))[0]

    def starts(self):
        rows = self.query("SELECT Starts FROM quorlin_request_starts")
        return rows[0][0] if rows else 0

    def files(self):
        return sorted(os.listdir(self.reports))

    def path(self, name):
        return os.path.join(self.reports, name)


class Gateway:
    """`quorlin serve` on the site's folder, on a port of its own choosing,
    with the site's database as `sales` and a token for it."""

    def __init__(self, site):
        self.site = site
        with open(os.path.join(site.prog, "quorlin.conf"), "a") as f:
            f.write("\n[http]\nlisten=127.0.0.1:0\nwait_seconds=%d\n[databases]\nsales=%s\n" % (HANG, site.db))
        self.token = site.quorlin("token", "add", "e2e", "--databases", "sales", "--folder", site.prog).stdout.strip()
        self.log = os.path.join(site.dir, "gateway.log")
        self.process = start([QUORLIN, "serve", "--folder", site.prog], site.env, self.log)

        def port():
            with open(self.log) as f:
                said = f.read()
            if self.process.poll() is not None:
                raise AssertionError("quorlin serve ended at once:\n" + said)
            m = re.search(r"listening on port (\d+)", said)
            return m and int(m.group(1))
        self.url = "http://127.0.0.1:%d" % wait_for("the gateway to listen", port)

    def post(self, body):
        request = urllib.request.Request(self.url + "/v1/reports", data=json.dumps(body).encode(), method="POST",
                                         headers={"Authorization": "Bearer " + self.token,
                                                  "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=HANG) as r:
            return r.status, json.load(r)

    def fetch(self, link):
        with urllib.request.urlopen(self.url + link, timeout=HANG) as r:
            return r.headers.get("Content-Type"), r.read()


class PgCluster:
    """A PostgreSQL server of the test's own, in a temporary folder, on a
    Unix socket only, trusting local connections; run as `postgres` when
    the test runs as root, as PostgreSQL requires."""

    def __init__(self):
        versions = [v for v in os.listdir("/usr/lib/postgresql")
                    if os.path.exists(os.path.join("/usr/lib/postgresql", v, "bin", "initdb"))]
        if not versions:
            raise AssertionError("PostgreSQL's server is not installed: run scripts/install-deps --test")
        self.bin = os.path.join("/usr/lib/postgresql", max(versions, key=int), "bin")
        # Not under ROOT: the socket's path must stay short, and the server's
        # user must reach the folder.
        self.folder = tempfile.mkdtemp(prefix="quorlin-shipped-pg-")
        self.server = None
        with LOCK:
            AT_END.append(self.remove)
        self.as_postgres = os.geteuid() == 0
        if self.as_postgres:
            user = pwd.getpwnam("postgres")
            os.chown(self.folder, user.pw_uid, user.pw_gid)
        self.tool("initdb", "-D", self.folder + "/data", "-U", "postgres", "-A", "trust", "-E", "UTF8",
                  "--locale=C.UTF-8", "--no-sync")
        argv = self.argv("postgres", "-D", self.folder + "/data", "-c", "listen_addresses=",
                         "-c", "unix_socket_directories=" + self.folder, "-p", "5432", "-c", "fsync=off")
        self.server = start(argv, None, os.path.join(ROOT, "postgres.log"), cwd="/")
        wait_for("PostgreSQL to take connections", lambda: self.server.poll() is None and run(
            [os.path.join(self.bin, "pg_isready"), "-h", self.folder, "-p", "5432"], check=False).returncode == 0)

    def argv(self, tool, *args):
        command = [os.path.join(self.bin, tool), *args]
        return ["runuser", "-u", "postgres", "--", *command] if self.as_postgres else command

    def tool(self, name, *args):
        return run(self.argv(name, *args), cwd="/")

    def uri(self, db, user):
        return "postgresql:///%s?host=%s&port=5432&user=%s" % (db, self.folder, user)

    def psql(self, db, *args, cwd="/"):
        return run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", self.folder, "-p", "5432", "-U", "postgres",
                    "-d", db, *args], cwd=cwd).stdout

    def stop(self):
        """Fast shutdown: the server ends its connections and exits."""
        self.tool("pg_ctl", "-D", self.folder + "/data", "-m", "fast", "-w", "stop")
        self.server.wait(HANG)

    def remove(self):
        # Backends are process groups of their own: a cluster still running
        # at the end (a failure) is ended through its postmaster, whose
        # immediate shutdown takes them with it.
        if self.server and self.server.poll() is None:
            with open(self.folder + "/data/postmaster.pid") as f:
                os.kill(int(f.readline()), signal.SIGQUIT)
            self.server.wait(HANG)
        shutil.rmtree(self.folder, ignore_errors=True)


# ---------------------------------------------------------------------------
# The work of each site, started side by side when the module is set up.

def sales_checks(facts):
    """The texts the sample's rptSales prints, whatever the format."""
    return ["Sales by Region and Month", "Grand total, all regions (%d orders)" % facts["orders"],
            "${:,.2f}".format(facts["total"])]


def read_back(site, fmt, name, facts, tc):
    """Reads one file back with a reader that is not Quorlin's."""
    path = site.path(name)
    if fmt in ("PDF", "SNP"):
        if fmt == "SNP":
            with open(path, "rb") as f:
                tc.assertEqual(f.read(8), b"QRLNSNP\0")
            pdf = path + ".pdf"
            site.quorlin("snapshot", path, pdf)
            path = pdf
        text = pdf_text(path)
        for t in sales_checks(facts):
            tc.assertIn(t, text, fmt)
        tc.assertGreaterEqual(pdf_pages(path), 2)
    elif fmt == "RTF":
        out = os.path.join(site.dir, "rtf-text")
        run(["soffice", "-env:UserInstallation=file://" + os.path.join(site.dir, "office-profile"), "--headless",
             "--convert-to", "txt:Text", "--outdir", out, path], env=dict(site.env, HOME=site.dir))
        with open(os.path.join(out, os.path.splitext(name)[0] + ".txt"), encoding="utf-8-sig") as f:
            text = f.read()
        for t in sales_checks(facts):
            tc.assertIn(t, text, fmt)
    elif fmt in ("XLS", "XLSX"):
        # The report's sheet: the page header's labels head the detail's
        # columns; the report header (a title) has no rows.
        rows = workbook_rows(path, fmt == "XLS")
        tc.assertEqual(rows[0], ["Date", "Customer", "Product", "Qty", "Price", "Amount"])
        cells = [c for row in rows for c in row]
        tc.assertIn("Grand total, all regions (%d orders)" % facts["orders"], cells)
        tc.assertTrue(any(isinstance(c, float) and abs(c - facts["total"]) < 0.005 for c in cells),
                      "the grand total as a number")
    elif fmt == "HTM":
        with open(path, "rb") as f:
            parser = html5lib.HTMLParser(strict=True)
            doc = parser.parse(f.read(), transport_encoding="utf-8")
        text = " ".join(" ".join(doc.itertext()).split())
        for t in sales_checks(facts):
            tc.assertIn(t, text, fmt)
    elif fmt in ("RAW", "RAWX"):
        rows = workbook_rows(path, fmt == "RAW")
        tc.assertEqual(rows[0], facts["columns"])
        tc.assertEqual(len(rows) - 1, facts["orders"])
        amount = facts["columns"].index("Amount")
        tc.assertAlmostEqual(sum(r[amount] for r in rows[1:]), facts["total"], places=2)
    elif fmt == "CSV":
        with open(path, newline="", encoding="utf-8") as f:
            rows = list(csv.reader(f))
        tc.assertEqual(rows[0], facts["columns"])
        # Numbers in their shortest exact form: 189 for the stored 189.0.
        tc.assertEqual([[float(f) if isinstance(v, (int, float)) else f for f, v in zip(r, expected)]
                        for r, expected in zip(rows[1:], facts["rows"])],
                       [["" if v is None else v for v in r] for r in facts["rows"]])
        tc.assertEqual(len(rows) - 1, facts["orders"])


def workbook_rows(path, xls):
    if xls:
        book = xlrd.open_workbook(path)
        return [sheet.row_values(i) for sheet in book.sheets() for i in range(sheet.nrows)]
    book = openpyxl.load_workbook(path, read_only=True)
    return [[("" if v is None else v) for v in row] for sheet in book.worksheets for row in sheet.iter_rows(values_only=True)]


# Each format code with the file it makes (README, "What a page sends").
FORMATS = [("PDF", "PDF"), ("SNP", "SNP"), ("RTF", "RTF"), ("XLS", "XLS"), ("XLSX", "XLSX"), ("HTM", "HTM"),
           ("RAW", "XLS"), ("RAWX", "XLSX"), ("CSV", "CSV")]


def main_site_formats(site):
    tc = unittest.TestCase()
    facts = sample_facts(site.db)
    asked = side_by_side(*[(site.tamsek, "rptSales", "qrySales", "", fmt) for fmt, _ in FORMATS])
    made = {fmt: f.result() for (fmt, _), f in zip(FORMATS, asked)}
    for fmt, ext in FORMATS:
        status, name = made[fmt]
        tc.assertEqual(status, 0, "%s: %s" % (fmt, name))
        tc.assertRegex(name, r"^Report\d+\.%s$" % ext, fmt)
    # The readers take a second each (LibreOffice more): side by side.
    for f in side_by_side(*[(read_back, site, fmt, made[fmt][1], facts, tc) for fmt, _ in FORMATS]):
        f.result()


def main_site_values(site, gateway):
    tc = unittest.TestCase()
    by_tool, by_gateway, by_row = "Ms. Ünal & Söhne", "Gateway «Ğül»", "O'Brien, by hand"
    sequence = site.insert("rptPrepared", "", "", "PDF", [by_row, "second value"])
    status, name = site.tamsek("rptPrepared", "", "", "PDF", by_tool)
    tc.assertEqual(status, 0, name)
    tc.assertIn("Prepared for " + by_tool, pdf_text(site.path(name)))

    code, answer = gateway.post({"report": "rptPrepared", "database": "sales", "format": "PDF",
                                 "values": [by_gateway, "two"]})
    tc.assertEqual((code, answer["status"]), (200, "done"), answer)
    kind, body = gateway.fetch(answer["download"])
    tc.assertEqual(kind, "application/pdf")
    fetched = os.path.join(site.dir, "gateway.pdf")
    with open(fetched, "wb") as f:
        f.write(body)
    tc.assertIn("Prepared for " + by_gateway, pdf_text(fetched))
    with open(site.path(answer["file"]), "rb") as f:
        tc.assertEqual(f.read(), body)

    name, error = site.completed(sequence)
    tc.assertIsNone(error)
    tc.assertIn("Prepared for " + by_row, pdf_text(site.path(name)))


def main_site_features(site):
    tc = unittest.TestCase()
    with sqlite3.connect(site.db) as c:
        (customer,) = c.execute("SELECT CustomerName FROM tblCustomers WHERE CustomerID = 3").fetchone()
        products = {r[0] for r in c.execute("SELECT Product FROM tblOrders WHERE CustomerID = 3")}
        others = {r[0] for r in c.execute("SELECT Product FROM tblOrders WHERE CustomerID <> 3")} - products
        regions = c.execute("SELECT Region, round(sum(Amount), 2) FROM qrySales GROUP BY Region").fetchall()
    status, name = site.tamsek("rptFeatures", "", "WHERE CustomerID = 3", "PDF")
    tc.assertEqual(status, 0, name)
    path = site.path(name)
    text = pdf_text(path)
    tc.assertIn(customer, text)
    # The subreport: this customer's order lines, and only theirs.
    tc.assertTrue(products and others)
    for product in products:
        tc.assertIn(product, text)
    for product in others:
        tc.assertNotIn(product, text)
    # The chart's labels in the text layer: each region and its total.
    for region, amount in regions:
        tc.assertIn(region, text)
        tc.assertIn("%.2f" % amount, text)
    # The picture, embedded at its own size.
    images = run(["pdfimages", "-list", path]).stdout.splitlines()[2:]
    tc.assertIn(("96", "48"), [tuple(line.split()[3:5]) for line in images])
    # The QR code, read by a scanner from the printed page.
    run(["pdftoppm", "-r", "150", "-f", "1", "-l", "1", "-png", "-singlefile", path, path])
    scanned = run(["zbarimg", "-q", "--nodbus", path + ".png"], check=False).stdout
    tc.assertEqual(scanned.strip(), "QR-Code:QUORLIN-CUSTOMER-3")


# The limits, each passed by the first request of its own site and followed
# by a request that must be served as ever. The texts are the documented ones.
LIMITS = [
    ("seconds", "[limits]\nseconds=10\n", ("rptSales", "", ENDLESS_WHERE, "PDF"),
     "The request ran longer than the limit of 10 seconds ([limits] seconds in quorlin.conf)."),
    ("pages", "[limits]\npages=20\n", ("rptManyPages", "", "", "PDF"),
     "The report has more pages than the limit of 20 pages ([limits] pages in quorlin.conf)."),
    # Every row of the sort stays in memory (row_memory_mb=0), so the
    # request grows until the limit ends it. Here and below no time limit
    # (seconds=0): however slow the machine, only the limit under test can
    # end the request, and the rows are bounded so that without it the
    # report would be made (and the test fail) rather than run on.
    ("memory", "[limits]\nmemory_mb=48\nrow_memory_mb=0\nseconds=0\n", ("rptGrow", "", "", "PDF"),
     "The request needed more memory than the limit of 48 MB ([limits] memory_mb in quorlin.conf)."),
    # Half a million rows of some 510 bytes as CSV: a file far past the limit.
    ("output", "[limits]\noutput_mb=1\nseconds=0\n", ("rptGrow", "qryGrow", "", "CSV"),
     "The report file grew larger than the limit of 1 MB ([limits] output_mb in quorlin.conf)."),
]


def limit_site(site, request, text):
    tc = unittest.TestCase()
    status, answer = site.tamsek(*request)
    tc.assertEqual((status, answer), (1, "Report Error: " + text))
    tc.assertEqual(site.files(), [])
    status, name = site.tamsek("rptPrepared", "", "", "PDF", "the next one")
    tc.assertEqual(status, 0, name)
    tc.assertIn("Prepared for the next one", pdf_text(site.path(name)))
    tc.assertEqual(site.stop(), 0)


def stop_site(site):
    """A request that never ends (no time limit on this site): a stop leaves
    it waiting; two kills inside it make the next start give it up."""
    tc = unittest.TestCase()
    sequence = site.insert("rptSales", "", ENDLESS_WHERE, "PDF")
    site.start()
    wait_for("the first start", lambda: site.starts() == 1)
    time.sleep(0.5)  # inside the query, most likely; a stop before it is a stop all the same
    site.server.terminate()
    try:
        status = site.server.wait(HANG)  # without the stop the request would never end
    except subprocess.TimeoutExpired:
        raise AssertionError("SIGTERM did not end the request that never ends")
    tc.assertEqual(status, 0)
    tc.assertEqual(site.files(), [])
    tc.assertEqual(site.query("SELECT Complete, ReportFile, ErrorMessage FROM tblReportQueue"), [(0, None, None)])
    tc.assertEqual(site.starts(), 0, "a stop is not a start that failed")
    with open(site.log) as f:
        said = f.read()
    tc.assertRegex(said, r"(?m)^Reports: abandoned number=%d report=rptSales format=PDF ms=\d+ reason=stop " % sequence)
    tc.assertRegex(said, r"(?m)^Reports: stop done=0 failed=0 abandoned=1$")

    for kill in (1, 2):
        site.start()
        wait_for("start %d" % kill, lambda: site.starts() == kill)
        site.kill()
        tc.assertEqual(site.query("SELECT Complete FROM tblReportQueue"), [(0,)])
    site.start()
    tc.assertEqual(site.completed(sequence), (None, STOPPED_TWICE))
    tc.assertEqual(site.stop(), 0)
    tc.assertEqual(site.files(), [])


def postgresql_site(site, cluster):
    """Reports over a PostgreSQL queue, for reports from a PostgreSQL
    database read as its report role."""
    tc = unittest.TestCase()
    facts = sample_facts(site.db)
    status, name = site.tamsek("rptSales", "", "", "PDF", db=site.pg_db)
    tc.assertEqual(status, 0, name)
    text = pdf_text(site.path(name))
    for t in sales_checks(facts):
        tc.assertIn(t, text)
    status, name = site.tamsek("rptPrepared", "", "", "PDF", "the PostgreSQL reader", db=site.pg_db)
    tc.assertEqual(status, 0, name)
    tc.assertIn("Prepared for the PostgreSQL reader", pdf_text(site.path(name)))
    # The rows are the PostgreSQL queue's: nothing reached the folder's file.
    rows = cluster.psql("quorlin", "-A", "-t", "-c", "SELECT ReportFile FROM tblReportQueue ORDER BY Sequence")
    tc.assertEqual(rows.split(), sorted(site.files()))
    tc.assertEqual(site.query("SELECT count(*) FROM tblReportQueue"), [(0,)])

    # A page archives, another request completes, and the timer's command
    # archives the folder's own queue, the PostgreSQL one its url names.
    r = run([TAMSEK, "archive", site.queue], env=site.env)
    tc.assertEqual(r.stdout, "1\n")
    status, name = site.tamsek("rptPrepared", "", "", "PDF", "after the archiving", db=site.pg_db)
    tc.assertEqual(status, 0, name)
    # The two the page archived, made old.
    cluster.psql("quorlin", "-c", "UPDATE tblReportQueueArchive SET TimeStamp = '2001-02-03 04:05:06'")
    with open(os.path.join(site.prog, "quorlin.conf"), "a") as f:
        f.write("[archive]\nkeep_days=30\n")
    r = site.quorlin("archive", "--folder", site.prog)
    shown = site.queue  # trust, no password: nothing to hide
    tc.assertEqual(r.stdout, "archived 1 completed request of %s into %s (tblReportQueueArchive)\n"
                   "removed 2 archived requests older than 30 days ([archive] keep_days) from %s (tblReportQueueArchive)\n"
                   % (shown, shown, shown))
    tc.assertEqual(r.stderr, "")
    counted = cluster.psql("quorlin", "-A", "-t", "-c", "SELECT (SELECT count(*) FROM tblReportQueue), "
                           "(SELECT count(*) FROM tblReportQueueArchive)")
    tc.assertEqual(counted.strip(), "0|1")
    # A queue that cannot be reached: exit 1 and why, on stderr.
    gone = cluster.uri("nosuch", "quorlin")
    folder = os.path.join(site.dir, "unreachable")
    os.makedirs(folder)
    with open(os.path.join(folder, "quorlin.conf"), "w") as f:
        f.write("[queue]\nurl=%s\n" % gone)
    r = site.quorlin("archive", "--folder", folder, check=False)
    tc.assertEqual((r.returncode, r.stdout), (1, ""))
    tc.assertRegex(r.stderr, r'^quorlin: archive: archiving %s gave up: .*database "nosuch" does not exist'
                   % re.escape(gone))
    tc.assertEqual(site.stop(), 0)


# One log line per event, each "Reports: EVENT key=value ...", with the
# journal's priority before it when stderr is the journal's stream.
LOG_LINE = re.compile(r'^<([3-6])>Reports: ([a-z-]+)((?: [a-z_]+=(?:"(?:[^"\\]|\\.)*"|[^ "]+))*)$')
LOG_FIELD = re.compile(r' ([a-z_]+)=("(?:[^"\\]|\\.)*"|[^ "]+)')


def log_events(path):
    """(priority, event, fields) of every line of a server's log; a line
    that is not one of them fails."""
    events = []
    with open(path, errors="replace") as f:
        for line in f.read().splitlines():
            m = LOG_LINE.match(line)
            if not m:
                raise AssertionError("not a line of the server's log: %r" % line)
            fields = {k: (json.loads(v) if v.startswith('"') else v) for k, v in LOG_FIELD.findall(m.group(3))}
            events.append((int(m.group(1)), m.group(2), fields))
    return events


class NotifySocket:
    """A service manager's notification socket, as systemd gives one to a
    Type=notify unit: the messages the server sends, in order."""

    def __init__(self, path):
        import socket
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(HANG)
        self.messages = []

    def wait(self, what, accept):
        """The first message from now on that `accept` takes."""
        while True:
            message = self.sock.recv(4096).decode()
            self.messages.append(message)
            if accept(message):
                return message

    def close(self):
        self.sock.close()


def log_site(site):
    """A normal run under a service manager: start, a report made, one that
    fails, stop; systemd hears READY, STATUS and the watchdog's pings."""
    tc = unittest.TestCase()
    notify = NotifySocket(os.path.join(site.dir, "notify"))
    site.env["NOTIFY_SOCKET"] = notify.path
    site.env["WATCHDOG_USEC"] = "2000000"
    site.env.pop("XDG_RUNTIME_DIR", None)
    # The log file is the journal's stream, as systemd's StandardError=journal is.
    open(site.log, "ab").close()
    st = os.stat(site.log)
    site.env["JOURNAL_STREAM"] = "%d:%d" % (st.st_dev, st.st_ino)
    site.start()
    try:
        notify.wait("READY=1", lambda m: "READY=1" in m.split("\n"))
        status, made = site.tamsek("rptSales", "qrySales", "", "PDF")
        tc.assertEqual(status, 0, made)
        status, answer = site.tamsek("rpt Missing", "", "", "RTF")
        tc.assertEqual(status, 1, answer)
        notify.wait("the failure in STATUS", lambda m: re.match(r"STATUS=Waiting requests: 0; last: request \d+ failed: "
                                                                 r"The report 'rpt Missing' does not exist", m))
        notify.wait("a watchdog ping", lambda m: m == "WATCHDOG=1")
        tc.assertEqual(site.stop(), 0)
        notify.wait("STOPPING=1", lambda m: m == "STOPPING=1")
    finally:
        notify.close()

    events = log_events(site.log)
    tc.assertEqual([e[1] for e in events], ["start", "request", "request", "stop"], events)
    start, done, failed, stop = events
    tc.assertEqual(start[0], 6)
    tc.assertEqual({k: start[2][k] for k in ("version", "folder", "queue", "reports", "seconds", "pages", "memory_mb",
                                             "output_mb", "keep_hours")},
                   {"version": "2.0", "folder": site.prog, "queue": site.queue_file, "reports": site.reports,
                    "seconds": "300", "pages": "50000", "memory_mb": "1024", "output_mb": "1024", "keep_hours": "0"})
    tc.assertEqual((done[0], done[2]["outcome"], done[2]["report"], done[2]["format"], done[2]["file"]),
                   (6, "done", "rptSales", "PDF", made))
    tc.assertEqual(int(done[2]["bytes"]), os.path.getsize(site.path(made)))
    tc.assertGreaterEqual(int(done[2]["ms"]), 0)
    tc.assertEqual((failed[0], failed[2]["outcome"], failed[2]["report"], failed[2]["format"], failed[2]["database"]),
                   (4, "failed", "rpt Missing", "RTF", site.db))
    tc.assertEqual("Report Error: " + failed[2]["error"], answer)
    tc.assertEqual(int(done[2]["number"]) + 1, int(failed[2]["number"]))
    tc.assertEqual(stop[2], {"done": "1", "failed": "1", "abandoned": "0"})
    tc.assertFalse([f for f in os.listdir(site.env["TMPDIR"]) if f.startswith("quorlin-runtime-")],
                   "the private runtime folder is removed at the end")


def make_postgresql_site():
    cluster = PgCluster()
    cluster.psql("postgres", "-c", "CREATE ROLE quorlin LOGIN", "-c", "CREATE ROLE quorlin_report LOGIN",
                 "-c", "CREATE DATABASE quorlin OWNER quorlin", "-c", "CREATE DATABASE sales")
    # The sample as the README sets it up: loaded by its owner from the
    # installed example files, its reports imported as the report role.
    cluster.psql("sales", "-v", "report_role=quorlin_report", "-f", "postgresql.sql",
                 cwd=os.path.join(EXAMPLES, "sales"))
    queue = cluster.uri("quorlin", "quorlin")
    site = Site("postgresql", queue_url=queue)
    site.quorlin("setup", "--queue", queue)
    site.pg_db = cluster.uri("sales", "quorlin_report")
    site.quorlin("report", "import", site.pg_db, os.path.join(EXAMPLES, "sales", "rptSales.json"),
                 os.path.join(site.dir, "rptPrepared.json"))
    # The unit's own command line: the installed program, its folder named.
    site.server = start([REPORTS, "--folder", site.prog], site.env, site.log)
    return site, cluster


# ---------------------------------------------------------------------------
# The folder as the README sets it up, with real users.

def real_users():
    """(server's uid, its group's gid, a page's uid and own gid), or None when
    the test cannot act as other users: nobody in the group nogroup plays
    the server's user `quorlin`, www-data a page's user made a member of it."""
    if os.geteuid() != 0:
        return None
    try:
        server, page = pwd.getpwnam("nobody"), pwd.getpwnam("www-data")
        group = grp.getgrnam("nogroup")
    except KeyError:
        return None
    return server.pw_uid, group.gr_gid, page.pw_uid, page.pw_gid


def as_user(uid, gid, groups, umask, argv):
    """argv as the user uid (group gid, supplementary `groups`) under `umask`,
    as a unit's User=, Group= and UMask= run it."""
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid,
            "--groups=" + ",".join(map(str, groups)) if groups else "--clear-groups",
            "sh", "-c", 'umask %s; exec "$@"' % umask, "sh", *argv]


def mode_of(path):
    st = os.stat(path)
    return "%04o %d:%d" % (st.st_mode & 0o7777, st.st_uid, st.st_gid)


def book_job(users):
    tc = unittest.TestCase()
    server_uid, gid, page_uid, page_gid = users
    # Outside ROOT, whose mode keeps other users out; the server's own.
    base = tempfile.mkdtemp(prefix="quorlin-shipped-book-")
    with LOCK:
        AT_END.append(lambda: shutil.rmtree(base, ignore_errors=True))
    os.chmod(base, 0o755)
    os.chown(base, server_uid, gid)
    prog, reports = os.path.join(base, "prog"), os.path.join(base, "prog", "reports")
    env = environment(os.path.join(base, "config"))
    env.update(HOME=base, TMPDIR=base)
    log = os.path.join(base, "server.log")

    def server(*argv, umask="0007", check=True):
        return run(as_user(server_uid, gid, [], umask, list(argv)), env=env, check=check)

    def page(*argv, check=True):
        return run(as_user(page_uid, page_gid, [gid], "0022", list(argv)), env=env, check=check)

    # Setup under a stricter umask than the unit's: the modes are its own.
    server(QUORLIN, "setup", prog, "--report-dir", reports, umask="0027")
    server(QUORLIN, "printer", "install", "Win2PDF")
    queue, archive = os.path.join(prog, "Reportqueue.mdb"), os.path.join(prog, "Reportqueuearchive.mdb")
    tc.assertEqual(mode_of(prog), "2770 %d:%d" % (server_uid, gid))
    for db in (queue, archive):
        tc.assertEqual(mode_of(db), "0660 %d:%d" % (server_uid, gid))
    sales = os.path.join(base, "sales.sqlite")
    shutil.copy(SAMPLE, sales)
    os.chown(sales, server_uid, gid)
    os.chmod(sales, 0o640)
    with open(os.path.join(prog, "quorlin.conf"), "w") as f:  # root's: read as the settings' owner
        f.write("[output]\nkeep_hours=1\n[archive]\nkeep_days=30\n")
    # A report file of two hours ago, which keep_hours removes at the start.
    old_report = os.path.join(reports, "Report150.PDF")
    with open(old_report, "wb") as f:
        f.write(b"%PDF-1.4 of yesterday")
    os.utime(old_report, (time.time() - 7200, time.time() - 7200))
    started = start(as_user(server_uid, gid, [], "0007", [REPORTS, "--folder", prog]), env, log)

    def said():
        with open(log) as f:
            return f.read()
    wait_for("the keep_hours removal", lambda: started.poll() is None and "Reports: removed " in said())
    tc.assertIn("Reports: removed files=1 rule=keep_hours=1 folder=%s\n" % reports, said())

    big = "x" * 30000  # a request of many pages, which archiving frees

    def request(text):
        r = page(TAMSEK, "make-report", "--wait-seconds", str(HANG), queue, sales, "rptSales", "", "", "PDF", text, big)
        tc.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        name = r.stdout.strip()
        tc.assertEqual(page("head", "-c", "5", os.path.join(reports, name)).stdout, "%PDF-", name)

    request("the first")
    tc.assertEqual(page(TAMSEK, "archive", queue).stdout, "1\n")
    request("the second")
    # The first archived request, made a year old by the server's user.
    server(sys.executable, "-c", "import sqlite3, sys\n"
           "c = sqlite3.connect(sys.argv[1])\n"
           "c.execute(\"UPDATE tblReportQueueArchive SET TimeStamp = '2001-02-03 04:05:06'\")\nc.commit()", archive)
    # A page holds the archive open: its -wal and -shm files stay, made by
    # the page's user, while the timer archives.
    holder = spawn(as_user(page_uid, page_gid, [gid], "0022", [sys.executable, "-c",
                   "import sqlite3, sys\nc = sqlite3.connect(sys.argv[1])\n"
                   "c.execute('SELECT count(*) FROM tblReportQueueArchive').fetchall()\n"
                   "print('open', flush=True)\nimport time\ntime.sleep(%d)" % HANG, archive]), env, None, subprocess.PIPE)
    tc.assertEqual(holder.stdout.readline(), "open\n")
    for suffix in ("-wal", "-shm"):
        tc.assertEqual(mode_of(archive + suffix), "0660 %d:%d" % (page_uid, gid), suffix)
    # The timer's command, as quorlin-archive.service runs it.
    r = server(QUORLIN, "archive", "--folder", prog)
    lines = r.stdout.splitlines()
    tc.assertEqual(lines[:2], [
        "archived 1 completed request of %s into %s" % (queue, archive),
        "removed 1 archived request older than 30 days ([archive] keep_days) from %s" % archive])
    tc.assertRegex(lines[2], r"^gave back \d+ free pages \(\d+ KB\) of %s$" % re.escape(queue))
    tc.assertEqual(r.stderr, "")
    end_group(holder)
    with sqlite3.connect("file:%s?mode=ro" % queue, uri=True) as c:
        tc.assertEqual(c.execute("SELECT count(*) FROM tblReportQueue").fetchone(), (0,))
        tc.assertEqual(c.execute("PRAGMA freelist_count").fetchone(), (0,))
    with sqlite3.connect("file:%s?mode=ro" % archive, uri=True) as c:
        tc.assertEqual(c.execute("SELECT P1 FROM tblReportQueueArchive").fetchall(), [("the second",)])

    # Each failure: its exit status and its reason on stderr.
    empty = os.path.join(base, "empty")
    os.mkdir(empty)
    older = os.path.join(base, "older")  # an earlier setup's archive, a page's and closed to the group
    server(QUORLIN, "setup", older)
    os.chown(os.path.join(older, "Reportqueuearchive.mdb"), page_uid, page_gid)
    os.chmod(os.path.join(older, "Reportqueuearchive.mdb"), 0o640)
    server(sys.executable, "-c", "import sqlite3, sys\nc = sqlite3.connect(sys.argv[1])\n"
           "c.execute('INSERT INTO tblReportQueue (Sequence, Complete) VALUES (1, 1)')\nc.commit()",
           os.path.join(older, "Reportqueue.mdb"))
    missing_queue = os.path.join(empty, "Reportqueue.mdb")
    failures = [
        ([QUORLIN, "archive", "--folder", os.path.join(base, "none")],
         "", r"quorlin: archive: there is no program folder '%s/none'\n" % re.escape(base)),
        ([QUORLIN, "archive", "--folder", empty],
         "", r"quorlin: archive: the queue file %s does not exist \(quorlin setup %s makes it\)\n"
         % (re.escape(missing_queue), re.escape(empty))),
        ([QUORLIN, "archive", "--folder", prog, "--now"],
         "", r"quorlin: archive: unexpected argument '--now'\nusage:\n  quorlin archive \[--folder DIR\]\n(.+\n)+"),
        ([QUORLIN, "archive", "--folder", older],
         "", r"quorlin: archive: archiving %s/Reportqueue.mdb gave up: .+ \(this program's user nobody may not write "
         r"%s/Reportqueuearchive.mdb \(www-data:\S+ 0640\)\)\n" % (re.escape(older), re.escape(older))),
        ([TAMSEK, "archive", missing_queue],
         "0\n", r"tamsek: archiving gave up: Could not open database '%s': .+\n" % re.escape(missing_queue)),
        ([TAMSEK, "make-report", queue, os.path.join(base, "none.sqlite"), "rptSales", "", "", "PDF"],
         r"Report Error: .+\n", ""),  # its reason is its result, for the page
    ]
    for argv, out, err in failures:
        r = server(*argv, check=False)
        # A wrong command line exits 2, after the command's usage.
        tc.assertEqual(r.returncode, 2 if "--now" in argv else 1, argv)
        tc.assertRegex(r.stdout, "^%s$" % (out or ""), argv)
        tc.assertRegex(r.stderr, "^%s$" % err, argv)
    started.terminate()
    tc.assertEqual(started.wait(HANG), 0)


WORK = {}  # each job's name: (its future, the name of the site whose logs explain a failure)


def launch(name, site_name, job, *args):
    WORK[name] = (side_by_side((job, *args))[0], site_name)


def limit_job(name, conf, request, text):
    site = Site(name, conf)
    site.start()
    limit_site(site, request, text)


def stop_job():
    stop_site(Site("stop", "[limits]\nseconds=0\n"))


def archive_job():
    """A site whose quorlin.conf asks for PDF/A: the server's PDFs say so in
    their XMP and carry the output intent; qpdf finds nothing wrong."""
    tc = unittest.TestCase()
    site = Site("archive", "[output]\npdf_a=on\n")
    site.start()
    status, name = site.tamsek("rptPrepared", "", "", "PDF", "the archive")
    tc.assertEqual(status, 0, name)
    with open(site.path(name), "rb") as f:
        data = f.read()
    tc.assertIn(b"<pdfaid:part>2</pdfaid:part>", data)
    tc.assertIn(b"/GTS_PDFA1", data)
    tc.assertEqual(run(["qpdf", "--check", site.path(name)], check=False).returncode, 0)
    tc.assertEqual(site.stop(), 0)


def log_job():
    log_site(Site("log"))


def postgresql_job():
    site, cluster = make_postgresql_site()
    try:
        postgresql_site(site, cluster)
    finally:
        cluster.stop()


def setUpModule():
    global GATEWAY
    # The sites are set up side by side too, each inside its own job; the
    # main site serves three jobs at once.
    for name, conf, request, text in LIMITS:
        launch(name, name, limit_job, name, conf, request, text)
    launch("stop", "stop", stop_job)
    launch("log", "log", log_job)
    launch("archive", "archive", archive_job)
    launch("postgresql", "postgresql", postgresql_job)
    users = real_users()
    if users:
        launch("book", "book", book_job, users)
    main = Site("main")
    main.start()
    GATEWAY = Gateway(main)
    launch("formats", "main", main_site_formats, main)
    launch("values", "main", main_site_values, main, GATEWAY)
    launch("features", "main", main_site_features, main)


class Shipped(unittest.TestCase):
    def outcome(self, name):
        future, site_name = WORK[name]
        try:
            future.result(timeout=max(0, DEADLINE - time.monotonic()))
        except Exception:
            for log in ("server.log", "gateway.log"):
                path = os.path.join(ROOT, site_name, log)
                if os.path.exists(path):
                    with open(path, errors="replace") as f:
                        sys.stderr.write("--- %s ---\n%s\n" % (path, f.read()[-4000:]))
            raise

    def test_every_format_read_back(self):
        self.outcome("formats")

    def test_request_values_through_tamsek_gateway_and_row(self):
        self.outcome("values")

    def test_pictures_chart_barcode_and_subreport(self):
        self.outcome("features")

    def test_pdf_a_when_the_site_asks(self):
        self.outcome("archive")

    def test_seconds_limit_then_next(self):
        self.outcome("seconds")

    def test_pages_limit_then_next(self):
        self.outcome("pages")

    def test_memory_limit_then_next(self):
        self.outcome("memory")

    def test_output_limit_then_next(self):
        self.outcome("output")

    def test_stop_and_stopped_twice(self):
        self.outcome("stop")

    def test_log_lines_and_service_notifications_of_a_normal_run(self):
        self.outcome("log")

    def test_postgresql_queue_and_database(self):
        self.outcome("postgresql")

    def test_the_readme_setup_with_real_users(self):
        if "book" not in WORK:
            self.skipTest("needs root, and the users nobody and www-data, to act as the server's and a page's user")
        self.outcome("book")

    def test_main_server_and_gateway_stop_cleanly(self):
        for name in ("formats", "values", "features"):
            WORK[name][0].exception(timeout=max(0, DEADLINE - time.monotonic()))
        self.assertEqual(GATEWAY.site.stop(), 0)
        GATEWAY.process.terminate()
        self.assertEqual(GATEWAY.process.wait(HANG), 0)


if __name__ == "__main__":
    unittest.main()
