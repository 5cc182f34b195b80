"""The example pages (examples/php and examples/php-gateway under `php -S`,
examples/python under wsgiref) driven by a visitor in headless Chromium, over
the real Reports server, its engine and the sample database; the gateway's
pages over a real `quorlin serve` with a token of `quorlin token add`:

- a visitor's own text never reaches SQL: a tampered choice is refused and
  nothing is queued; fields the form does not offer (a query name, SQL) are
  not read, and the saved queries stay as they were;
- the report is downloaded through the page, by its visitor only, and a file
  that a later request replaced is not passed off as the visitor's; the
  workbook and the CSV come with their own content types, the CSV holding
  the report's query's rows, offered only unfiltered;
- a server that does not answer gives the timeout message, without the
  server's paths, while the status page still answers other visitors; a
  gateway that is down gives a clear message;
- a session id planted in the visitor's browser is not adopted (neither one
  the site never made nor one it made for an attacker: the session that
  holds the visitor's report has a new id), and the session cookie is
  HttpOnly and SameSite=Lax;
- a form posted from a page of another origin (on this host, so the browser
  sends the site's cookies with it) is refused with 403: nothing is queued
  and nothing is there to download;
- a page of the origin the gateway lists in [http] cors_origins calls it
  from the browser, preflight and all; one of an origin not listed cannot.

  pages_test.py QUORLIN REPORTS TAMSEK_LIBRARY SAMPLE_DB SOURCE_DIR
"""

import csv
import http.server
import io
import os
import secrets
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402

QUORLIN, REPORTS, LIBRARY, SAMPLE, SOURCE = (os.path.abspath(a) for a in sys.argv[1:6])
del sys.argv[1:6]
DEAD_WAIT = 20  # seconds a page waits for the server that never answers: room, on a loaded
# machine, for the status page to answer while that page still waits


def start(argv, **kwargs):
    """Starts a program in a session (and process group) of its own, ended
    with every process it started (php -S's workers) when the module's tests
    are over, even when the setting up failed half way."""
    process = subprocess.Popen(argv, start_new_session=True, **kwargs)
    unittest.addModuleCleanup(stop, process)
    return process


def stop(process, timeout=30):
    """Ends a program started by start() and whatever is left of its group."""
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        process.wait(timeout)
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process):
    for _ in range(200):
        if process.poll() is not None:
            raise RuntimeError("the web server ended at once")
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("the web server did not listen")


class ProgramFolder:
    """A folder laid out by `quorlin setup`, with the sample database."""

    def __init__(self, root, name):
        self.path = os.path.join(root, name)
        self.config = os.path.join(self.path, "config")
        subprocess.run([QUORLIN, "setup", self.path, "--report-dir", os.path.join(self.path, "reports")],
                       check=True, stdout=subprocess.DEVNULL, env=dict(os.environ, QUORLIN_CONFIG_HOME=self.config))
        self.queue = os.path.join(self.path, "Reportqueue.mdb")
        self.database = os.path.join(self.path, "sales.sqlite")
        self.reports = os.path.join(self.path, "reports")
        shutil.copy(SAMPLE, self.database)

    def rows(self):
        with sqlite3.connect(self.queue) as db:
            return db.execute("SELECT Sequence, QueryName, QueryText, ReportName FROM tblReportQueue "
                              "ORDER BY Sequence").fetchall()

    def views(self):
        with sqlite3.connect(self.database) as db:
            return db.execute("SELECT name, sql FROM sqlite_master WHERE type = 'view' ORDER BY name").fetchall()


class Gateway:
    """`quorlin serve` on a free port over a program folder's queue, with the
    sample database as `sales` and a token for it."""

    def __init__(self, folder, cors_origin):
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        with open(os.path.join(folder.path, "quorlin.conf"), "a") as conf:
            conf.write("\n[http]\nlisten=127.0.0.1:%d\ncors_origins=%s\n\n[databases]\nsales=%s\n"
                       % (self.port, cors_origin, folder.database))
        env = dict(os.environ, QUORLIN_CONFIG_HOME=folder.config)
        self.token = subprocess.run([QUORLIN, "token", "add", "pages", "--databases", "sales", "--folder", folder.path],
                                    check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                                    text=True).stdout.strip()
        with open(os.path.join(folder.path, "gateway.log"), "ab") as log:
            self.process = start([QUORLIN, "serve", "--folder", folder.path], stdout=log, stderr=log, env=env)
        wait_for_port(self.port, self.process)



class Site:
    """One example site on a free port, pointed at a program folder (the
    gateway's pages: at a gateway's address and token)."""

    def __init__(self, kind, folder, wait_seconds, gateway=None):
        self.port = free_port()
        env = dict(os.environ, QUORLIN_QUEUE=folder.queue, QUORLIN_DATABASE=folder.database,
                   QUORLIN_WAIT_SECONDS=str(wait_seconds), TAMSEK_LIBRARY=LIBRARY, PYTHONDONTWRITEBYTECODE="1")
        self.has_database_choice = kind != "php-gateway"
        self.cookie = "quorlin_session" if kind == "python" else "PHPSESSID"
        if kind == "php-gateway":
            # No FFI and no library: only the gateway's address and token.
            url, token = gateway
            env.update(QUORLIN_GATEWAY=url, QUORLIN_GATEWAY_TOKEN=token, QUORLIN_DATABASE_NAME="sales",
                       PHP_CLI_SERVER_WORKERS="4")
            argv = ["php", "-S", "127.0.0.1:%d" % self.port, "-t", os.path.join(SOURCE, "examples", "php-gateway")]
            self.form, self.download, self.status = "/index.php", "/download.php", None
        elif kind == "php":
            # The README's command: workers, so one waiting page holds up no other.
            env["PHP_CLI_SERVER_WORKERS"] = "4"
            argv = ["php", "-d", "ffi.enable=1", "-S", "127.0.0.1:%d" % self.port, "-t",
                    os.path.join(SOURCE, "examples", "php")]
            self.form, self.download, self.status = "/index.php", "/download.php", "/status.php"
        else:
            argv = ["/usr/bin/python3", os.path.join(SOURCE, "examples", "python", "app.py"), str(self.port)]
            self.form, self.download, self.status = "/", "/download", "/status"
        if kind != "python":
            # Sessions of this run only: a planted id must never meet a session file of an earlier run.
            sessions = os.path.join(folder.path, "php-sessions")
            os.makedirs(sessions, exist_ok=True)
            argv[1:1] = ["-d", "session.save_path=" + sessions]
        self.kind = kind
        # The web server's log (the pages log every failure's whole text).
        self.log = os.path.join(folder.path, kind + ".log")
        with open(self.log, "ab") as log:
            self.process = start(argv, env=env, stdout=log, stderr=log)
        wait_for_port(self.port, self.process)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)



class OtherOrigin:
    """Pages of another site on another port of this host: another origin,
    but the same site to the browser, which sends the example sites' cookies
    (SameSite=Lax included) with a form these pages post to them."""

    def __init__(self):
        self.pages = {}
        pages = self.pages

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = pages.get(self.path, "").encode("utf-8")
                self.send_response(200 if body else 404)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def choose(page, **fields):
    """Sets the form's selects by value and submits it, waiting for the answer."""
    script = "".join("document.querySelector('[name=%s]').value = %r;" % (k, v) for k, v in fields.items())
    page.loads(script + "document.querySelector('form').requestSubmit();")


def setUpModule():
    global root, live, dead, server, gateway, browser, sites, other
    root = tempfile.mkdtemp(prefix="pages-test-")
    unittest.addModuleCleanup(remove_root)  # last: after every program ended
    live = ProgramFolder(root, "live")
    dead = ProgramFolder(root, "dead")  # no server ever runs on it
    server = start([REPORTS, "--folder", live.path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=dict(os.environ, QT_QPA_PLATFORM="offscreen", QUORLIN_CONFIG_HOME=live.config))
    other = OtherOrigin()
    unittest.addModuleCleanup(other.stop)
    gateway = Gateway(live, other.url)  # the other origin's pages may call the gateway
    browser = cdp.Browser()
    unittest.addModuleCleanup(browser.close)
    sites = {}
    for kind in ("php", "python"):
        sites[kind] = Site(kind, live, 60), Site(kind, dead, DEAD_WAIT)
    # The other one's gateway is down: nothing listens at its address.
    sites["php-gateway"] = (Site("php-gateway", live, 60, (gateway.url, gateway.token)),
                            Site("php-gateway", dead, DEAD_WAIT, ("http://127.0.0.1:%d" % free_port(), gateway.token)))


def remove_root():
    if os.environ.get("KEEP_PAGES_TEST"):
        print("kept", root)
    else:
        shutil.rmtree(root)


class ExamplePages(unittest.TestCase):
    def test_visitor_text_never_reaches_sql(self):
        views = live.views()
        for kind, (site, _) in sites.items():
            with self.subTest(kind):
                page = browser.visitor()
                page.open(site.url(site.form))
                queued = live.rows()
                # Fields the form does not have...
                page.evaluate("""
                    const form = document.querySelector('form');
                    for (const [name, text] of [['queryname', 'qrySales'],
                                                ['querytext', 'SELECT CustomerName, Phone FROM tblCustomers']]) {
                      const field = document.createElement('input');
                      field.type = 'hidden'; field.name = name; field.value = text;
                      form.append(field);
                    }""")
                # ...and choices it never offered: each refused, nothing queued.
                for field, value, message in [
                        ("value", "East' OR 1=1 --", "Choose a region from the list."),
                        ("database", live.queue, "Choose a database from the list."),
                        ("report", "tblReportQueue", "Choose a report from the list."),
                        ("format", "RAW", "Choose a format from the list.")]:
                    if field == "database" and not site.has_database_choice:
                        continue
                    page.evaluate("document.querySelector('[name=%s]').add(new Option('x', %r))" % (field, value))
                    choose(page, **{field: value})
                    self.assertIn(message, page.text())
                    self.assertEqual(live.rows(), queued, "a refused %s was queued" % field)

                choose(page, value="East", format="RTF")
                self.assertIn("Your report is ready", page.text())
                sequence, query_name, query_text, report = live.rows()[-1]
                self.assertEqual((query_name, query_text, report), (" ", "WHERE [Region] = 'East'", "rptSales"), "an empty value is stored as one space")
                self.assertEqual(live.views(), views, "a saved query was rewritten")

    def test_download_only_for_its_visitor(self):
        for kind, (site, _) in sites.items():
            with self.subTest(kind):
                downloads = tempfile.mkdtemp(dir=root)
                page = browser.visitor(downloads)
                page.open(site.url(site.form))
                choose(page, report="rptCustomers", value="", format="PDF")
                self.assertIn("Your report is ready", page.text())
                self.assertNotIn("/v1/files/", page.evaluate("document.documentElement.outerHTML"),
                                 "the gateway's download link reached the browser")
                name = page.download("document.querySelector('.message a').click()")
                with open(os.path.join(downloads, name), "rb") as got, \
                        open(os.path.join(live.reports, name), "rb") as kept:
                    data = got.read()
                    self.assertEqual(data, kept.read())
                self.assertTrue(data.startswith(b"%PDF-"))

                # Another visitor gets nothing, whatever the address names.
                other = browser.visitor()
                for path in (site.download, site.download + "?file=" + name):
                    other.open(site.url(path))
                    self.assertIn("You have no report to download yet", other.text())

                # A later request's file under the same name is not the visitor's.
                with open(os.path.join(live.reports, name), "ab") as f:
                    f.write(b"another request's report")
                page.open(site.url(site.download))
                self.assertIn("Your report is no longer kept on the server", page.text())

    def test_subreport_sample_is_offered(self):
        # The customers of the region chosen, each with its order lines under it.
        for kind, (site, _) in sites.items():
            with self.subTest(kind):
                downloads = tempfile.mkdtemp(dir=root)
                page = browser.visitor(downloads)
                page.open(site.url(site.form))
                choose(page, report="rptCustomerOrders", value="East", format="PDF")
                self.assertIn("Your report is ready", page.text())
                self.assertEqual(live.rows()[-1][1:], (" ", "WHERE [Region] = 'East'", "rptCustomerOrders"))
                name = page.download("document.querySelector('.message a').click()")
                text = subprocess.run(["pdftotext", "-layout", os.path.join(downloads, name), "-"],
                                      check=True, capture_output=True, text=True).stdout
                self.assertIn("Orders by Customer", text)
                self.assertIn("Cedar Works", text)
                self.assertIn("Workbench", text)  # a line of the subreport
                self.assertNotIn("Alder Supplies", text)  # a customer of the North

    def test_workbook_and_csv_downloads_carry_their_types(self):
        with sqlite3.connect(live.database) as db:
            customers = len(db.execute("SELECT * FROM qryCustomers").fetchall())
        for kind, (site, _) in sites.items():
            with self.subTest(kind):
                page = browser.visitor()
                page.open(site.url(site.form))
                queued = live.rows()
                choose(page, report="rptCustomers", value="East", format="CSV")
                self.assertIn("A CSV file holds every row of the report's query", page.text())
                self.assertEqual(live.rows(), queued, "a filtered CSV was queued")
                for code, content_type in [
                        ("XLSX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"),
                        ("CSV", "text/csv; charset=utf-8")]:
                    choose(page, report="rptCustomers", value="", format=code)
                    self.assertIn("Your report is ready", page.text())
                    got_type, body = page.evaluate(
                        "fetch(%r).then(async r => [r.headers.get('content-type'), "
                        "Array.from(new Uint8Array(await r.arrayBuffer()))])" % site.download)
                    self.assertEqual(got_type, content_type, code)
                    body = bytes(body)
                    if code == "XLSX":
                        self.assertTrue(body.startswith(b"PK\x03\x04"))
                    else:
                        self.assertEqual(live.rows()[-1][1], "qryCustomers")
                        rows = list(csv.reader(io.StringIO(body.decode("utf-8"), newline="")))
                        self.assertEqual(rows[0][:2], ["CustomerID", "CustomerName"])
                        self.assertEqual(len(rows), customers + 1)

    def test_dead_server_gives_the_timeout_message(self):
        for kind in ("php", "python"):
            site = sites[kind][1]
            with self.subTest(kind):
                waiting = browser.visitor()
                waiting.open(site.url(site.form))
                queued = len(dead.rows())
                since = browser.mark()
                waiting.evaluate("document.querySelector('form').requestSubmit()")
                deadline = time.monotonic() + 60  # until the page has queued its request and waits
                while len(dead.rows()) <= queued and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertGreater(len(dead.rows()), queued, "the page never queued its request")
                # While that page waits, the status page answers another visitor.
                other = browser.visitor()
                other.open(site.url(site.status))
                self.assertIn("request(s) waiting.", other.text())
                self.assertIn("<table", other.evaluate("document.querySelector('.queue').innerHTML"))
                with self.assertRaises(cdp.CdpError, msg="the status page waited for the other page"):
                    browser.wait_event("Page.loadEventFired", since, waiting.session, timeout=0)
                browser.wait_event("Page.loadEventFired", since, waiting.session, timeout=DEAD_WAIT + 60)
                text = waiting.text()
                self.assertIn("The report server did not answer within %d seconds" % DEAD_WAIT, text)
                self.assertNotIn(dead.path, text)

    def test_gateway_down_gives_a_clear_message(self):
        page = browser.visitor()
        page.open(sites["php-gateway"][1].url("/index.php"))
        choose(page, value="West")
        text = page.text()
        self.assertIn("The report service cannot be reached just now. Please try again later.", text)
        for secret in ("127.0.0.1", gateway.token, dead.path):
            self.assertNotIn(secret, text)

    def test_planted_session_id_is_not_adopted(self):
        made_up = "planted" + secrets.token_hex(16)  # new each run: a session file of it would be adopted
        for kind, (site, _) in sites.items():
            with self.subTest(kind):
                home = site.url("/")
                # An id the site never made: the first page starts a new session.
                victim = browser.visitor()
                victim.set_cookie(site.cookie, made_up, home)
                victim.open(site.url(site.form))
                self.assertNotEqual(victim.cookies(home)[site.cookie]["value"], made_up)

                # An id the site made for an attacker, planted in the visitor's
                # browser: the session that holds the visitor's report has a new id.
                attacker = browser.visitor()
                attacker.open(site.url(site.form))
                planted = attacker.cookies(home)[site.cookie]["value"]
                victim = browser.visitor()
                victim.set_cookie(site.cookie, planted, home)
                victim.open(site.url(site.form))
                choose(victim, report="rptCustomers", value="", format="CSV")
                self.assertIn("Your report is ready", victim.text())
                cookie = victim.cookies(home)[site.cookie]
                self.assertNotEqual(cookie["value"], planted)
                self.assertEqual((cookie["httpOnly"], cookie["sameSite"], cookie["secure"]), (True, "Lax", False),
                                 "HttpOnly, SameSite=Lax, and Secure only over HTTPS")
                attacker.open(site.url(site.download))
                self.assertIn("You have no report to download yet", attacker.text())

    def test_cross_origin_post_queues_nothing(self):
        for kind, (site, _) in sites.items():
            with self.subTest(kind):
                downloads = tempfile.mkdtemp(dir=root)
                victim = browser.visitor(downloads)
                victim.open(site.url(site.form))  # the visitor has a session, and its token
                queued = live.rows()
                for token in ("", '<input name="csrf" value="guessed">'):
                    other.pages["/offer"] = (
                        '<form method="post" action="%s">%s<input name="database" value="sales">'
                        '<input name="report" value="rptSales"><input name="value" value="East">'
                        '<input name="format" value="PDF"></form>' % (site.url(site.form), token))
                    victim.open(other.url + "/offer")
                    victim.loads("document.forms[0].submit()")
                    self.assertEqual(victim.status(), 403, victim.text())
                    self.assertEqual(live.rows(), queued, "another origin's form was queued")
                victim.open(site.url(site.download))
                self.assertIn("You have no report to download yet", victim.text())
                self.assertEqual(os.listdir(downloads), [])

    def test_gateway_answers_a_listed_origin_only(self):
        """A page of the origin in [http] cors_origins calls the gateway with
        its bearer token (a preflight first, for the Authorization header)
        and reads the answer; the same page from an origin not listed
        (localhost for 127.0.0.1) is refused by the browser."""
        other.pages["/call"] = "<!DOCTYPE html><title>caller</title><p>calls the gateway</p>"
        call = """fetch(%r + "/v1/reports", {method: "POST", headers: {"Authorization": "Bearer " + %r,
                    "Content-Type": "application/json"}, body: JSON.stringify({report: "rptSales",
                    database: "sales", format: "PDF", values: ["East"], wait: false})})
                  .then(r => r.json().then(b => r.status + " " + b.status + " " + r.headers.get("Location")))
                  .catch(e => "blocked: " + e.name)""" % (gateway.url, gateway.token)
        page = browser.visitor()
        page.open(other.url + "/call")
        status, state, location = page.evaluate(call).split(" ")
        self.assertEqual((status, state), ("202", "waiting"))
        self.assertRegex(location, r"^/v1/reports/[0-9]+$", "Location is readable by the page")
        queued = live.rows()
        page.open(other.url.replace("127.0.0.1", "localhost") + "/call")
        self.assertEqual(page.evaluate(call), "blocked: TypeError")
        self.assertEqual(live.rows(), queued, "the preflight of an origin not listed lets nothing through")

    def test_catalog_form_builds_itself_and_queues(self):
        """examples/catalog-form, served from the listed origin, builds its
        form from the catalog (a field per value, labelled and typed by the
        definition's parameters) and follows its request to the download."""
        definition = os.path.join(root, "rptPrepared.json")
        with open(definition, "w") as f:
            f.write('{"name": "rptPrepared", "caption": "Prepared sales", "recordSource": "qrySales", '
                    '"parameters": [{"value": "P1", "caption": "Prepared for"}, '
                    '{"value": "P2", "caption": "Up to", "kind": "date"}], "detail": {"height": 300, '
                    '"controls": [{"type": "textBox", "name": "txtFor", "width": 4000, '
                    '"controlSource": "=[P1] & \' \' & [P2]"}]}}')
        subprocess.run([QUORLIN, "report", "import", live.database, definition], check=True,
                       stdout=subprocess.DEVNULL, env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
        with open(os.path.join(SOURCE, "examples", "catalog-form", "index.html"), encoding="utf-8") as f:
            other.pages["/form.html"] = f.read()
        page = browser.visitor()
        page.open("%s/form.html#gateway=%s&token=%s" % (other.url, gateway.url, gateway.token))
        wait = "new Promise(done => { const look = () => document.querySelector(%r) ? done(true) : setTimeout(look, 50); look(); })"
        page.evaluate(wait % "#report option")
        titles = page.evaluate("[...document.querySelectorAll('#report option')].map(o => o.textContent)")
        self.assertIn("Prepared sales", titles)
        self.assertIn("Sales by Region and Month", titles)
        page.evaluate("document.querySelector('#report').value = 'rptPrepared'; "
                      "document.querySelector('#report').dispatchEvent(new Event('change'))")
        fields = page.evaluate("[...document.querySelectorAll('#values label')].map(l => "
                               "l.textContent.trim() + ':' + l.querySelector('input').type)")
        self.assertEqual(fields, ["Prepared for:text", "Up to:date"])
        page.evaluate("document.querySelector('[name=P1]').value = 'Ms. Ng'; "
                      "document.querySelector('form').requestSubmit()")
        page.evaluate(wait % "#state a")
        self.assertRegex(page.text(), r"Download Report[0-9]+\.PDF")
        queued = live.rows()[-1]
        self.assertEqual(queued[3], "rptPrepared")


if __name__ == "__main__":
    unittest.main(verbosity=2)
