#!/usr/bin/python3
"""The PDF's structure tree as a screen reader walks it: a report with a
report header, a group header, detail rows, a picture with an altText and
a chart, rendered by `quorlin report render` and read back with pikepdf.
The headers are headings, the detail rows a table of rows and cells, the
picture and chart figures, and every text a reader finds on the page is in
an element that means something.

usage: structure_tree_test.py QUORLIN [--print]
"""
import base64
import json
import os
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import zlib

import pikepdf



def png():
    """A small red square as PNG, base64."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"\xff\0\0" * 4 for _ in range(4))
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
    return base64.b64encode(data).decode()


def tree(node, depth=0, out=None):
    """The elements under `node` as (depth, type, its dictionary), in order."""
    out = [] if out is None else out
    kids = node.get("/K")
    if kids is None:
        return out
    if not isinstance(kids, pikepdf.Array):
        kids = [kids]
    for kid in kids:
        if isinstance(kid, pikepdf.Dictionary) and "/S" in kid:
            out.append((depth, str(kid.S), kid))
            tree(kid, depth + 1, out)
    return out


quorlin = sys.argv[1]
work = tempfile.mkdtemp(prefix="quorlin-structure-")
failures = []
try:
    db = os.path.join(work, "tagged.sqlite")
    with sqlite3.connect(db) as c:
        c.execute("CREATE TABLE tblSales (Region TEXT, Item TEXT, Amount REAL)")
        c.executemany("INSERT INTO tblSales VALUES (?, ?, ?)",
                      [("North", "Apples", 3), ("North", "Pears", 4), ("South", "Plums", 5)])
    report = {
        "name": "rptTagged", "recordSource": "SELECT * FROM tblSales ORDER BY Region, Item",
        "reportHeader": {"height": 3600, "controls": [
            {"type": "label", "name": "lblTitle", "caption": "Sales by region", "width": 6000, "height": 400},
            {"type": "image", "name": "imgLogo", "pictureData": png(), "altText": "The company logo",
             "top": 450, "width": 600, "height": 600},
            {"type": "chart", "name": "chSales", "chartType": "column",
             "rowSource": "SELECT Region, Sum(Amount) FROM tblSales GROUP BY Region",
             "top": 450, "left": 1000, "width": 4000, "height": 3000}]},
        "grouping": [{"field": "Region", "header": {"height": 400, "controls": [
            {"type": "textBox", "name": "txtRegion", "controlSource": "Region", "width": 4000, "height": 350}]}}],
        "detail": {"height": 300, "controls": [
            {"type": "textBox", "name": "txtItem", "controlSource": "Item", "width": 3000, "height": 280},
            {"type": "textBox", "name": "txtAmount", "controlSource": "Amount", "left": 3200,
             "width": 1500, "height": 280}]},
        "reportFooter": {"height": 400, "controls": [
            {"type": "label", "name": "lblEnd", "caption": "End of report", "width": 4000, "height": 300}]},
    }
    definition = os.path.join(work, "tagged.json")
    with open(definition, "w", encoding="utf-8") as f:
        json.dump(report, f)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    pdf_path = os.path.join(work, "tagged.pdf")
    for args in (["report", "import", db, definition], ["report", "render", db, "rptTagged", pdf_path]):
        run = subprocess.run([quorlin] + args, env=env, capture_output=True, timeout=120)
        if run.returncode != 0:
            sys.exit(f"quorlin {args[:2]} failed: {run.stderr.decode()}")

    with pikepdf.open(pdf_path) as pdf:
        if pdf.Root.get("/MarkInfo", {}).get("/Marked") is not True:
            failures.append("the catalog's MarkInfo does not say the document is tagged")
        elements = tree(pdf.Root.StructTreeRoot)
        if "--print" in sys.argv:
            for depth, kind, el in elements:
                print("  " * depth + kind + (f"  /Alt {str(el.Alt)!r}" if "/Alt" in el else ""))
        kinds = [kind for _, kind, _ in elements]
        if kinds[:1] != ["/Document"]:
            failures.append(f"the tree does not begin with one Document: {kinds}")
        # Report header, then a heading for each group (two regions).
        if kinds.count("/H1") != 1 or kinds.count("/H2") != 2:
            failures.append(f"expected one H1 (report header) and two H2 (group headers): {kinds}")
        if kinds.count("/Figure") != 2:
            failures.append(f"expected two figures (picture and chart): {kinds}")
        if kinds.count("/P") != 1:
            failures.append(f"expected one P (the report footer's label): {kinds}")
        # Each group's detail rows: one table, a TR for each row, a TD for each text.
        tables = [el for _, kind, el in elements if kind == "/Table"]
        shape = [[len(tree(tr)) for _, k, tr in tree(t) if k == "/TR"] for t in tables]
        if shape != [[2, 2], [2]]:
            failures.append(f"expected tables of rows of two cells [[2, 2], [2]]: {shape}")
        for depth, kind, el in elements:
            if kind in ("/TR",) and {k for _, k, _ in tree(el)} != {"/TD"}:
                failures.append(f"a TR holds more than cells: {[k for _, k, _ in tree(el)]}")
            # Every element is tied to marked content of a page.
            if kind in ("/H1", "/H2", "/P", "/TD", "/Figure") and "/Pg" not in el:
                failures.append(f"{kind} has no page")
finally:
    shutil.rmtree(work, ignore_errors=True)

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
