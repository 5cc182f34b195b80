"""Every JSON example of docs/reports.md imports into a copy of the sample
database and prints, so an author who copies one gets a working report:

- a whole definition is imported as it stands, all of them in one call (a
  report and the subreport it prints come in together);
- a list of controls becomes the detail band of a report, a list of
  properties ("grouping": ...) the rest of one, over the sample's orders with
  the few fields the examples name and the sample lacks (a web site, a
  tracking address, a photo);
- each is rendered as a PDF in which poppler finds its text or its
  pictures, and the worked example is the sample's own rptSales.

  docs_examples_test.py QUORLIN SAMPLE_DB SOURCE_DIR
"""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

QUORLIN, SAMPLE, SOURCE = (os.path.abspath(a) for a in sys.argv[1:4])
del sys.argv[1:4]

# The record source of the examples that are parts of a report.
FIELDS = ("SELECT OrderID, OrderDate, Amount, Region, Product, CustomerName, CustomerName AS Customer, "
          "'Leeds' AS City, 'https://example.com/track/' || OrderID AS TrackingUrl, NULL AS Photo, "
          "'https://example.com/' || OrderID AS Website, 0 AS Discount FROM qrySales")


def png(width, height):
    """A plain PNG picture, the logo the picture example names."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"\x1f\x38\x64" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def examples():
    """The documents the manual's JSON blocks make, each by its line."""
    with open(os.path.join(SOURCE, "docs", "reports.md"), encoding="utf-8") as f:
        text = f.read()
    out = []
    for m in re.finditer(r"^```json\n(.*?)^```", text, re.S | re.M):
        line = text.count("\n", 0, m.start()) + 1
        block = m.group(1).strip()
        name = "rptExample%d" % line
        if block.startswith('"'):
            doc = json.loads("{" + block + "}")
            doc.setdefault("detail", {"height": 300, "controls": []})
            doc.update(name=name, recordSource=FIELDS)
        else:
            doc = json.loads("[" + block + "]")  # a definition, or controls one after another
            if len(doc) > 1 or "type" in doc[0]:
                doc = {"name": name, "recordSource": FIELDS, "detail": {"height": 3000, "controls": doc}}
            else:
                doc = doc[0]
        out.append((line, doc))
    return out


class DocsExamples(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.db = os.path.join(self.dir, "sales.sqlite")
        shutil.copy(SAMPLE, self.db)
        with open(os.path.join(self.dir, "logo.png"), "wb") as f:
            f.write(png(200, 100))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def quorlin(self, *args):
        return subprocess.run([QUORLIN, *args], capture_output=True, text=True,
                              env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))

    def test_every_example_imports_and_prints(self):
        docs = examples()
        self.assertGreaterEqual(len(docs), 8, "the manual's examples were not found")
        files = []
        for line, doc in docs:
            path = os.path.join(self.dir, "example%d.json" % line)
            with open(path, "w", encoding="utf-8") as f:
                json.dump(doc, f)
            files.append(path)
        done = self.quorlin("report", "import", self.db, *files)
        self.assertEqual(done.returncode, 0, done.stderr)
        for line, doc in docs:
            with self.subTest(line=line, report=doc["name"]):
                pdf = os.path.join(self.dir, "example%d.pdf" % line)
                done = self.quorlin("report", "render", self.db, doc["name"], pdf)
                self.assertEqual(done.returncode, 0, done.stderr)
                text = subprocess.run(["pdftotext", "-layout", pdf, "-"], check=True, capture_output=True,
                                      text=True).stdout
                pictures = subprocess.run(["pdfimages", "-list", pdf], check=True, capture_output=True,
                                          text=True).stdout.splitlines()[2:]
                self.assertTrue(text.strip() or pictures, "the example printed neither text nor pictures")

    def test_worked_example_is_the_samples_report(self):
        worked = [doc for _, doc in examples() if doc["name"] == "rptSales"]
        with open(os.path.join(SOURCE, "examples", "sales", "rptSales.json"), encoding="utf-8") as f:
            self.assertEqual(worked, [json.load(f)])


if __name__ == "__main__":
    unittest.main()
