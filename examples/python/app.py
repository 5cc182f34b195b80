"""Example pages for the Quorlin report queue, as a small WSGI application.

  /        a form that queues a report, waits for the queue server and links the file
  /status  the queue's status through WriteQueueHTML

Run it with the standard library's server:

  QUORLIN_QUEUE=/srv/quorlin/Reportqueue.mdb python3 examples/python/app.py [PORT]

Environment: QUORLIN_QUEUE (the queue database), QUORLIN_DATABASES (the
databases the form offers, separated by ":") or QUORLIN_DATABASE (the one),
QUORLIN_REPORTS_URL (where the web server serves the report folder, default
/reports/), TAMSEK_LIBRARY (libtamsek.so when it is not found
on its own) and TAMSEK_PYTHON (the folder of tamsek.py when not in the tree).
"""

import html
import os
import socketserver
import sys
import urllib.parse
from wsgiref.simple_server import WSGIServer, make_server

sys.path.insert(0, os.environ.get("TAMSEK_PYTHON") or
                os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "client", "python"))
import tamsek  # noqa: E402

QUEUE = os.environ.get("QUORLIN_QUEUE", "/srv/quorlin/Reportqueue.mdb")
# A visitor chooses among these and can name no other file: the server would
# open whatever path a request carries.
DATABASES = [p for p in (os.environ.get("QUORLIN_DATABASES") or
                         os.environ.get("QUORLIN_DATABASE", "/srv/quorlin/sales.sqlite")).split(":") if p]
REPORTS_URL = os.environ.get("QUORLIN_REPORTS_URL", "/reports/")
FORMATS = [("PDF", "PDF"), ("RTF", "Rich Text"), ("XLS", "Excel"), ("HTM", "HTML"),
           ("SNP", "Snapshot"), ("RAW", "Raw rows (Excel)")]


def h(text):
    return html.escape(str(text), quote=True)


def page(title, body):
    return ("<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>%s</title></head>\n"
            "<body>\n<h1>%s</h1>\n%s\n</body>\n</html>\n" % (h(title), h(title), body))


def form_values(environ):
    query = urllib.parse.parse_qs(environ.get("QUERY_STRING", ""), keep_blank_values=True)
    if environ.get("REQUEST_METHOD") == "POST":
        length = int(environ.get("CONTENT_LENGTH") or 0)
        body = environ["wsgi.input"].read(length).decode("utf-8", "replace")
        query.update(urllib.parse.parse_qs(body, keep_blank_values=True))
    return {k: v[0] for k, v in query.items()}


def request_page(environ):
    form = form_values(environ)
    outcome = ""
    if "database" in form and form["database"] not in DATABASES:
        outcome = '<p class="error">This site offers no database %s.</p>' % h(form["database"])
    elif "report" in form:
        # A field the form did not send is None, which counts as left blank.
        result = tamsek.CTamsek().MakeReport(QUEUE, form.get("database"), form.get("report"),
                                             form.get("queryname", ""), form.get("querytext", ""),
                                             form.get("format"))
        if result.startswith("Report Error: "):
            outcome = '<p class="error">%s</p>' % h(result)
        else:
            outcome = '<p>Your report is ready: <a href="%s">%s</a></p>' % (
                h(REPORTS_URL + urllib.parse.quote(result)), h(result))
    chosen_db = form.get("database", DATABASES[0])
    databases = "".join('<option value="%s"%s>%s</option>' % (h(p), " selected" if p == chosen_db else "",
                                                              h(os.path.basename(p))) for p in DATABASES)
    chosen = form.get("format", "PDF")
    options = "".join('<option value="%s"%s>%s</option>' % (h(code), " selected" if code == chosen else "", h(label))
                      for code, label in FORMATS)
    body = (outcome +
            '<form method="post" action="/">'
            '<p><label>Database <select name="database">%s</select></label></p>'
            '<p><label>Report <input name="report" value="%s"></label></p>'
            '<p><label>Query name <input name="queryname" value="%s"></label></p>'
            '<p><label>Query text <input name="querytext" size="60" value="%s"></label></p>'
            '<p><label>Format <select name="format">%s</select></label></p>'
            '<p><button type="submit">Make the report</button> (the page waits until it is ready)</p>'
            '</form><p><a href="/status">Queue status</a></p>') % (
                databases, h(form.get("report", "")), h(form.get("queryname", "")),
                h(form.get("querytext", "")), options)
    return "200 OK", page("Request a report", body)


def status_page(environ):
    client = tamsek.CTamsek()
    try:
        waiting = client.GetQueueSize(QUEUE)
        table = client.WriteQueueHTML(QUEUE, 20)  # every cell is escaped by the library
    except tamsek.TamsekError as e:
        return "500 Internal Server Error", page("Report queue", '<p class="error">%s</p>' % h(e))
    body = "<p>%d request(s) waiting.</p>%s<p><a href=\"/\">Request a report</a></p>" % (waiting, table)
    return "200 OK", page("Report queue", body)


def application(environ, start_response):
    path = environ.get("PATH_INFO", "/")
    if path == "/":
        status, body = request_page(environ)
    elif path == "/status":
        status, body = status_page(environ)
    else:
        status, body = "404 Not Found", page("Not found", "<p>No such page.</p>")
    data = body.encode("utf-8")
    start_response(status, [("Content-Type", "text/html; charset=utf-8"), ("Content-Length", str(len(data)))])
    return [data]


class ThreadingWSGIServer(socketserver.ThreadingMixIn, WSGIServer):
    """One thread a request, so a page waiting for its report holds up no other page."""
    daemon_threads = True


if __name__ == "__main__":
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 8000
    with make_server("127.0.0.1", port, application, server_class=ThreadingWSGIServer) as server:
        print("serving on http://127.0.0.1:%d/" % port, flush=True)
        server.serve_forever()
