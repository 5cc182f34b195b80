"""Example pages for the Quorlin report queue, as a small WSGI application.

  /          a form that queues a report chosen from fixed lists, waits for
             the queue server within a limit and offers the file
  /download  the report this visitor asked for last, from the report folder
  /status    the queue's status through WriteQueueHTML

Run it with the standard library's server:

  QUORLIN_QUEUE=/var/lib/quorlin/Reportqueue.mdb python3 examples/python/app.py [PORT]

Environment: QUORLIN_QUEUE (the queue: a file, or a postgresql:// URI),
QUORLIN_DATABASES (the databases offered, paths separated by ":") or
QUORLIN_DATABASE (the one), QUORLIN_REPORT_DIR (the report folder, default
"reports" beside a queue file, /var/lib/quorlin/reports for a URI; the web
server need not serve it), QUORLIN_WAIT_SECONDS (how long a page
waits, default 60), TAMSEK_LIBRARY (libtamsek.so.1 when it is not installed)
and TAMSEK_PYTHON (the folder of tamsek.py when it is not installed).

Visitors choose among fixed values only: a database by its short name, a
report, a filter value and a format. Their text never becomes a path, a query
or SQL; the filter's value comes from the list and is quoted all the same.

A visitor's session is known by a random cookie (HttpOnly, SameSite=Lax) that
only this process makes; it gets a new key when it comes to hold a report,
and the form carries the session's token, without which a POST is refused
with 403 and nothing is queued.
"""

import html
import os
import re
import secrets
import socketserver
import sys
import threading
import urllib.parse
from wsgiref.simple_server import WSGIServer, make_server

HERE = os.path.dirname(os.path.abspath(__file__))
# The source tree's tamsek.py when run from the tree, else the installed one.
sys.path.insert(0, os.environ.get("TAMSEK_PYTHON") or os.path.join(HERE, "..", "..", "client", "python"))
import tamsek  # noqa: E402

QUEUE = os.environ.get("QUORLIN_QUEUE", "/var/lib/quorlin/Reportqueue.mdb")
# A queue on PostgreSQL (a postgresql:// URI) lies in no folder: the report
# folder and the database then default to those of the installed program folder.
HOME = ("/var/lib/quorlin" if QUEUE.startswith(("postgresql://", "postgres://"))
        else os.path.dirname(QUEUE))
REPORT_DIR = os.environ.get("QUORLIN_REPORT_DIR") or os.path.join(HOME, "reports")
WAIT_SECONDS = float(os.environ.get("QUORLIN_WAIT_SECONDS") or 60)
DATABASES = {os.path.splitext(os.path.basename(p))[0]: p
             for p in (os.environ.get("QUORLIN_DATABASES") or os.environ.get("QUORLIN_DATABASE") or
                       os.path.join(HOME, "sales.sqlite")).split(":") if p}
REGIONS = ["East", "North", "South", "West"]
REPORTS = {
    "rptSales": {"title": "Sales by region and month", "field": "Region", "values": REGIONS, "query": "qrySales"},
    "rptCustomers": {"title": "Customers", "field": "Region", "values": REGIONS, "query": "qryCustomers"},
    "rptCustomerOrders": {"title": "Orders by customer", "field": "Region", "values": REGIONS,
                          "query": "qryCustomers"},
}
# The queue's format codes offered. CSV is not the report but the rows of its
# query ("query" above), all of them: the queue applies no filter to raw rows.
# The type each file is sent as comes from the client library (ContentType).
FORMATS = {
    "PDF": "PDF",
    "RTF": "Rich Text",
    "XLSX": "Excel workbook",
    "XLS": "Excel 97-2003 workbook",
    "HTM": "Web page",
    "SNP": "Snapshot",
    "CSV": "CSV (the rows, unfiltered)",
}
STYLESHEET = os.path.join(HERE, "..", "php", "style.css")

# Each visitor's last report, by a random cookie. One process keeps them.
_sessions = {}
_sessions_lock = threading.Lock()


def h(text):
    return html.escape(str(text), quote=True)


def sql_text(value):
    """A text as an SQLite string literal."""
    return "'" + value.replace("'", "''") + "'"


def filter_for(report, value):
    """The filter for the value chosen ("" for all rows), in the one spelling
    the queue takes from a page: the word WHERE, then the condition."""
    return "WHERE [%s] = %s" % (report["field"], sql_text(value)) if value else ""


def without_paths(text):
    """A failure text as a visitor may see it: no file paths of this server."""
    return re.sub(r"(?<![\w.])/[^\s'\"]*", "(path withheld)", text)


def failure_message(result):
    """What a visitor is told for "Report Error: ..."; the whole text is logged."""
    print("Quorlin: " + result, file=sys.stderr, flush=True)
    if "its caller gave up after waiting" in result:
        return ("The report server did not answer within %g seconds: it may be stopped or very busy. "
                "Please try again later." % WAIT_SECONDS)
    if result.startswith("Report Error: Could not add record to queue"):
        return "The report queue cannot take requests just now. Please try again later."
    return "The report could not be made: " + without_paths(result[len("Report Error: "):])


def page(title, body):
    return ("<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
            "<title>%s</title><link rel=\"stylesheet\" href=\"/style.css\"></head>\n<body>\n"
            "<header><strong>Quorlin reports</strong><nav><a href=\"/\">Request a report</a>"
            "<a href=\"/status\">Queue status</a></nav></header>\n<main>\n<h1>%s</h1>\n%s\n</main>\n"
            "</body>\n</html>\n" % (h(title), h(title), body))


def html_answer(status, title, body, headers=()):
    return status, [("Content-Type", "text/html; charset=utf-8"), *headers], page(title, body).encode("utf-8")


def form_values(environ):
    if environ.get("REQUEST_METHOD") != "POST":
        return {}
    length = int(environ.get("CONTENT_LENGTH") or 0)
    body = environ["wsgi.input"].read(min(length, 65536)).decode("utf-8", "replace")
    return {k: v[0] for k, v in urllib.parse.parse_qs(body, keep_blank_values=True).items()}


def session_cookie(key):
    return ("Set-Cookie", "quorlin_session=%s; Path=/; HttpOnly; SameSite=Lax" % key)


def visitor(environ):
    """The visitor's session key, its data and the Set-Cookie header for a new
    one. Only keys this process made are taken: any other starts a new session."""
    cookies = dict(part.strip().split("=", 1) for part in environ.get("HTTP_COOKIE", "").split(";") if "=" in part)
    key = cookies.get("quorlin_session")
    if key:
        with _sessions_lock:
            if key in _sessions:
                return key, _sessions[key], []
    key = secrets.token_urlsafe(24)
    # The form token: every POST must carry it, which no page of another
    # origin can read (such a page on this host is the same site to the
    # browser, which sends the cookie with its form all the same).
    session = {"csrf": secrets.token_urlsafe(32), "report": None}
    with _sessions_lock:
        _sessions[key] = session
    return key, session, [session_cookie(key)]


def keep_report(key, report):
    """Stores the visitor's report under a new session key, the old one
    forgotten: a key someone learnt before (planted in the visitor's browser)
    holds nothing. Returns the Set-Cookie header of the new key."""
    new = secrets.token_urlsafe(24)
    with _sessions_lock:
        session = _sessions.pop(key, None) or {"csrf": secrets.token_urlsafe(32)}
        _sessions[new] = dict(session, report=report)
    return [session_cookie(new)]


def csrf_valid(session, form):
    sent = form.get("csrf", "")
    return secrets.compare_digest(sent.encode("utf-8"), session["csrf"].encode("utf-8"))


def options(labels, selected):
    return "".join('<option value="%s"%s>%s</option>' % (h(v), " selected" if v == selected else "", h(label))
                   for v, label in labels)


def request_page(environ):
    key, session, cookie = visitor(environ)
    form = form_values(environ)
    if environ.get("REQUEST_METHOD") == "POST" and not csrf_valid(session, form):
        # Another site's page posted the form, or the session is gone: nothing is queued.
        return html_answer("403 Forbidden", "Request refused", '<p class="message error">This form was not sent '
                           'from this site, or it has expired: <a href="/">open it again</a> and send it from '
                           'there.</p>', cookie)
    chosen = {"database": form.get("database", next(iter(DATABASES))), "report": form.get("report", "rptSales"),
              "value": form.get("value", ""), "format": form.get("format", "PDF")}
    message, status = "", "200 OK"
    if form:
        # Every field must be one the form offered; other fields (a query
        # name, SQL) are not read at all.
        report = REPORTS.get(chosen["report"])
        problem = None
        if chosen["database"] not in DATABASES:
            problem = "Choose a database from the list."
        elif report is None:
            problem = "Choose a report from the list."
        elif chosen["value"] and chosen["value"] not in report["values"]:
            problem = "Choose a %s from the list." % report["field"].lower()
        elif chosen["format"] not in FORMATS:
            problem = "Choose a format from the list."
        elif chosen["format"] == "CSV" and chosen["value"]:
            problem = "A CSV file holds every row of the report's query: choose All, or another format."
        if problem:
            status, message = "400 Bad Request", '<p class="message error">%s</p>' % h(problem)
        else:
            try:
                query = report["query"] if chosen["format"] == "CSV" else ""
                result = tamsek.CTamsek().MakeReport(QUEUE, DATABASES[chosen["database"]], chosen["report"], query,
                                                     filter_for(report, chosen["value"]), chosen["format"],
                                                     wait_seconds=WAIT_SECONDS)
            except (OSError, tamsek.TamsekError) as e:  # the library is missing: the site is not set up
                print("Quorlin: %s" % e, file=sys.stderr, flush=True)
                result = None
            if result is None:
                status = "503 Service Unavailable"
                message = '<p class="message error">The report service is not set up on this web server.</p>'
            elif result.startswith("Report Error: "):
                status, message = "502 Bad Gateway", '<p class="message error">%s</p>' % h(failure_message(result))
            else:
                # Kept for this visitor alone, with what the file was like when
                # it was handed over: a later request whose file takes the same
                # name is never passed off as this one.
                name = os.path.basename(result)
                try:
                    st = os.stat(os.path.join(REPORT_DIR, name))
                    signature = (st.st_ino, st.st_mtime_ns, st.st_size)
                except OSError:
                    signature = None
                cookie = keep_report(key, {"file": name, "format": chosen["format"], "signature": signature})
                message = ('<p class="message ok">Your report is ready: <a href="/download">download %s (%s)</a></p>'
                           % (h(report["title"]), h(FORMATS[chosen["format"]])))
    values = [("", "All")] + [(v, v) for v in REGIONS]
    body = (message +
            '<form method="post" action="/"><input type="hidden" name="csrf" value="%s">'
            '<label>Database <select name="database">%s</select></label>'
            '<label>Report <select name="report">%s</select></label>'
            '<label>Region <select name="value">%s</select></label>'
            '<label>Format <select name="format">%s</select></label>'
            '<button type="submit">Make the report</button></form>'
            '<p class="hint">The page waits up to %g seconds for the report.</p>') % (
                h(session["csrf"]),
                options([(d, d) for d in DATABASES], chosen["database"]),
                options([(r, v["title"]) for r, v in REPORTS.items()], chosen["report"]),
                options(values, chosen["value"]),
                options(list(FORMATS.items()), chosen["format"]), WAIT_SECONDS)
    return html_answer(status, "Request a report", body, cookie)


def download(environ):
    key, session, cookie = visitor(environ)
    report = session["report"]
    if report is None:
        return html_answer("404 Not Found", "No report", '<p class="message error">You have no report to download '
                           'yet: <a href="/">request one</a> first.</p>', cookie)
    try:
        f = open(os.path.join(REPORT_DIR, report["file"]), "rb")
    except OSError:
        f = None
    if f is not None:
        st = os.fstat(f.fileno())
        if (st.st_ino, st.st_mtime_ns, st.st_size) != report["signature"]:
            f.close()
            f = None
    if f is None:  # gone, or replaced by a later request's report under the same name
        return html_answer("410 Gone", "Report gone", '<p class="message error">Your report is no longer kept on '
                           'the server: <a href="/">request it again</a>.</p>')
    with f:
        data = f.read()
    return "200 OK", [("Content-Type", tamsek.CTamsek.ContentType(report["file"])),
                      ("Content-Disposition", 'attachment; filename="%s"' % report["file"]),
                      ("Cache-Control", "private, no-store"), ("X-Content-Type-Options", "nosniff")], data


def status_page(environ):
    # The table shows every visitor's requests and the databases' paths: put
    # this page behind the site's login.
    try:
        client = tamsek.CTamsek()
        waiting = client.GetQueueSize(QUEUE)
        table = client.WriteQueueHTML(QUEUE, 20)  # every cell is escaped by the library
    except (OSError, tamsek.TamsekError) as e:
        print("Quorlin: %s" % e, file=sys.stderr, flush=True)
        return html_answer("503 Service Unavailable", "Report queue",
                           '<p class="message error">The queue cannot be read just now.</p>')
    return html_answer("200 OK", "Report queue",
                       '<p>%d request(s) waiting.</p><div class="queue">%s</div>' % (waiting, table))


def stylesheet(environ):
    with open(STYLESHEET, "rb") as f:
        return "200 OK", [("Content-Type", "text/css")], f.read()


ROUTES = {"/": request_page, "/download": download, "/status": status_page, "/style.css": stylesheet}


def application(environ, start_response):
    route = ROUTES.get(environ.get("PATH_INFO", "/"))
    if route is None:
        status, headers, data = html_answer("404 Not Found", "Not found", "<p>No such page.</p>")
    else:
        status, headers, data = route(environ)
    start_response(status, [*headers, ("Content-Length", str(len(data)))])
    return [data]


class ThreadingWSGIServer(socketserver.ThreadingMixIn, WSGIServer):
    """One thread a request, so a page waiting for its report holds up no other page."""
    daemon_threads = True


if __name__ == "__main__":
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 8000
    with make_server("127.0.0.1", port, application, server_class=ThreadingWSGIServer) as server:
        print("serving on http://127.0.0.1:%d/" % port, flush=True)
        server.serve_forever()
