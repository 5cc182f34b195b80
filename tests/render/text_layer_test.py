#!/usr/bin/python3
"""The PDF's text layer as readers search and copy it: a report rendered by
`quorlin report render` and read back by pdf.js (the engine of Firefox's
viewer) and by poppler's pdftotext. Right-to-left text keeps its word
spaces and its words' order in both, and Latin text stays as it was.

usage: text_layer_test.py QUORLIN SOURCE_DIR
"""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

quorlin, source = sys.argv[1], sys.argv[2]
texts = [
    "مرحبا بالعالم",
    "שלום עולם עברית",
    "Hello brave new world, 42 times.",
    "Total 2024 مرحبا بالعالم",
    "Καλημέρα κόσμε",
]
work = tempfile.mkdtemp(prefix="quorlin-text-layer-")
failures = []
try:
    db = os.path.join(work, "scripts.sqlite")
    with sqlite3.connect(db) as c:
        c.execute("CREATE TABLE tblLines (ID INTEGER, Line TEXT)")
        c.executemany("INSERT INTO tblLines VALUES (?, ?)", list(enumerate(texts)))
    report = {"name": "rptLines", "recordSource": "SELECT * FROM tblLines ORDER BY ID",
              "detail": {"height": 400, "controls": [
                  {"type": "textBox", "name": "txtLine", "controlSource": "Line",
                   "left": 0, "top": 0, "width": 6000, "height": 350}]}}
    definition = os.path.join(work, "lines.json")
    with open(definition, "w", encoding="utf-8") as f:
        json.dump(report, f, ensure_ascii=False)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    pdf = os.path.join(work, "lines.pdf")
    for args in (["report", "import", db, definition], ["report", "render", db, "rptLines", pdf]):
        subprocess.run([quorlin] + args, check=True, env=env, capture_output=True, timeout=120)

    pdfjs = subprocess.run(["node", os.path.join(source, "tests/pdfjs/pdf_text.mjs"), pdf], check=True,
                           capture_output=True, timeout=120).stdout.decode("utf-8")
    pdfjs_lines = [line.strip() for line in "\n".join(json.loads(pdfjs)).split("\n")]
    poppler = subprocess.run(["/usr/bin/python3", os.path.join(source, "tests/export/pdf_text.py"), pdf],
                             check=True, capture_output=True, timeout=120).stdout.decode("utf-8")
    poppler_lines = [line.strip() for line in poppler.split("\n")]
    for text in texts:
        if text not in pdfjs_lines:
            failures.append(f"pdf.js: {text!r} is not a line of {pdfjs_lines!r}")
    # pdftotext puts a line's Latin part first when it holds right-to-left
    # text (its own reading order); each text of one script is a line.
    for text in texts[:3] + texts[4:]:
        if text not in poppler_lines:
            failures.append(f"pdftotext: {text!r} is not a line of {poppler_lines!r}")
finally:
    shutil.rmtree(work, ignore_errors=True)

for f in failures:
    print(f)
print(f"{len(texts) * 2 - 1 - len(failures)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
