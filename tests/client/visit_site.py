# One visitor of an example site, for the tests:
#   python3 visit_site.py BASE FORM DOWNLOAD STATUS DATABASE
# opens the form as a browser would, asks for rptSales as RTF from DATABASE
# through it (with the form's token), downloads the report and reads the
# status page; prints one line for each step.
import http.cookiejar
import re
import sys
import urllib.error
import urllib.parse
import urllib.request

base, form, download, status, database = sys.argv[1:6]
opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))


def fetch(path, data=None):
    try:
        with opener.open(base + path, data, timeout=60) as r:
            return r.status, r.headers.get("Content-Type", ""), r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type", ""), e.read()


code, _, body = fetch(form)
token = re.search(rb'name="csrf" value="([^"]*)"', body)
fields = {"database": database, "report": "rptSales", "value": "", "format": "RTF",
          "csrf": token.group(1).decode() if token else ""}
code, _, body = fetch(form, urllib.parse.urlencode(fields).encode())
print(code, "ready" if b"Your report is ready" in body else body.decode("utf-8", "replace"))
code, kind, body = fetch(download)
print(code, kind, "with data" if body else "empty")
code, _, body = fetch(status)
waiting = re.search(rb"<p>(\d+) request\(s\) waiting\.</p>", body)
print(code, waiting.group(1).decode() if waiting else body.decode("utf-8", "replace"),
      body.count(b"<tr>"))
