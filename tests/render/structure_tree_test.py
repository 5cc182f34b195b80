#!/usr/bin/python3
"""The PDF's structure tree as a screen reader walks it, and the PDF/A-2b
rules an archive holds the file to: a report with a report header, a group
header, a page header labelling the columns, detail rows, a picture
with an altText and a chart, rendered by
`quorlin report render` and read back with pikepdf and qpdf. The headers
are headings, the detail rows a table of rows and cells headed by the
column labels, the picture and
chart figures with their alternative texts, under the report's language.
The same report with "pdfA" keeps its tree and passes each rule that
docs/reports.md lists as checked.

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


def check_tree(pdf, show):
    """What is wrong with the document's structure tree."""
    failures = []
    if pdf.Root.get("/MarkInfo", {}).get("/Marked") is not True:
        failures.append("the catalog's MarkInfo does not say the document is tagged")
    if str(pdf.Root.get("/Lang", "")) != "de-CH":
        failures.append(f"the document's language is {pdf.Root.get('/Lang')!r}, not the report's de-CH")
    elements = tree(pdf.Root.StructTreeRoot)
    if show:
        for depth, kind, el in elements:
            print("  " * depth + kind + (f"  /Alt {str(el.Alt)!r}" if "/Alt" in el else ""))
    kinds = [kind for _, kind, _ in elements]
    if kinds[:1] != ["/Document"]:
        failures.append(f"the tree does not begin with one Document: {kinds}")
    # Report header, then a heading for each group (two regions).
    if kinds.count("/H1") != 1 or kinds.count("/H2") != 2:
        failures.append(f"expected one H1 (report header) and two H2 (group headers): {kinds}")
    alts = [str(el.get("/Alt")) for _, kind, el in elements if kind == "/Figure"]
    if alts != ["The company logo", "Column chart chSales"]:
        failures.append(f"the figures' alternative texts are {alts}: the altText, then one made for the chart")
    if kinds.count("/P") != 1:
        failures.append(f"expected one P (the report footer's label): {kinds}")
    # Each group's detail rows: one table, a TR for each row, a TD for each
    # text. The page header's labels over the two columns are the first
    # table's header row, of TH cells: the page's first table, since a
    # page prints its header once.
    tables = [el for _, kind, el in elements if kind == "/Table"]
    shape = [[[k for _, k, _ in tree(tr)] for _, k, tr in tree(t) if k == "/TR"] for t in tables]
    th, td = ["/TH", "/TH"], ["/TD", "/TD"]
    if shape != [[th, td, td], [td]]:
        failures.append(f"expected a header row of two TH, then rows of two TD: {shape}")
    for depth, kind, el in elements:
        # Every element is tied to marked content of a page.
        if kind in ("/H1", "/H2", "/P", "/TH", "/TD", "/Figure") and "/Pg" not in el:
            failures.append(f"{kind} has no page")
    return failures


def fonts_of(resources, seen):
    """Every font the resources use, forms' own included."""
    fonts, xobjects = resources.get("/Font", {}), resources.get("/XObject", {})
    for key in fonts.keys():
        yield fonts[key]
    for xobject in (xobjects[key] for key in xobjects.keys()):
        if xobject.objgen in seen or xobject.get("/Subtype") != "/Form":
            continue
        seen.add(xobject.objgen)
        yield from fonts_of(xobject.get("/Resources", {}), seen)


def check_pdfa(pdf):
    """The PDF/A-2b rules docs/reports.md lists, each one a failure when broken."""
    failures = []
    if pdf.pdf_version > "1.7":
        failures.append(f"version {pdf.pdf_version} is above 1.7")
    if pdf.is_encrypted:
        failures.append("the file is encrypted")
    ids = pdf.trailer.get("/ID")
    if ids is None or len(ids) != 2:
        failures.append("the trailer has no file identifier")
    meta = pdf.Root.get("/Metadata")
    if meta is None or meta.get("/Type") != "/Metadata" or meta.get("/Subtype") != "/XML":
        failures.append("the catalog has no XMP metadata stream")
        return failures
    if "/Filter" in meta:
        failures.append("the metadata stream is compressed (readers without a PDF parser cannot find it)")
    with pdf.open_metadata(set_pikepdf_as_editor=False, update_docinfo=False) as xmp:
        if xmp.pdfa_status != "2B":
            failures.append(f"the XMP's pdfaid says {xmp.pdfa_status!r}, not 2B")
        info = pdf.docinfo
        agree = {"dc:title": ("/Title", str(xmp.get("dc:title", ""))),
                 "dc:creator": ("/Author", "".join(xmp.get("dc:creator", []))),
                 "xmp:CreatorTool": ("/Creator", str(xmp.get("xmp:CreatorTool", ""))),
                 "pdf:Producer": ("/Producer", str(xmp.get("pdf:Producer", "")))}
        for name, (key, value) in agree.items():
            if str(info.get(key, "")) != value:
                failures.append(f"the XMP's {name} {value!r} is not the document information's {key} {info.get(key)!r}")
        created = str(info.get("/CreationDate", ""))
        stamp = created[2:6] + "-" + created[6:8] + "-" + created[8:10] + "T" + created[10:12] + ":" + \
            created[12:14] + ":" + created[14:16]
        if not str(xmp.get("xmp:CreateDate", "")).startswith(stamp):
            failures.append(f"the XMP's CreateDate {xmp.get('xmp:CreateDate')!r} is not {created!r}")
    intents = [i for i in pdf.Root.get("/OutputIntents", []) if i.get("/S") == "/GTS_PDFA1"]
    if len(intents) != 1:
        failures.append(f"expected one PDF/A output intent, found {len(intents)}")
    else:
        profile = intents[0].get("/DestOutputProfile")
        data = profile.read_bytes() if profile is not None else b""
        if profile is None or profile.get("/N") != 3 or data[16:20] != b"RGB " or data[36:40] != b"acsp":
            failures.append("the output intent's profile is not an RGB ICC profile with /N 3")
    for key in ("/AA", "/OpenAction"):
        if key in pdf.Root:
            failures.append(f"the catalog has {key}")
    names = pdf.Root.get("/Names", {})
    for key in ("/JavaScript", "/EmbeddedFiles"):
        if key in names:
            failures.append(f"the document holds {key}")
    for n, page in enumerate(pdf.pages, 1):
        if "/AA" in page.obj:
            failures.append(f"page {n} has actions of its own")
        for annot in page.obj.get("/Annots", []):
            flags = int(annot.get("/F", 0))
            if not flags & 4 or flags & (1 | 2 | 32):
                failures.append(f"page {n}: an annotation is not printed or is hidden (/F {flags})")
        for font in fonts_of(page.obj.get("/Resources", {}), set()):
            if font.get("/Subtype") == "/Type3":
                continue  # drawn by the file's own procedures: nothing to embed
            described = font.DescendantFonts[0] if font.get("/Subtype") == "/Type0" else font
            descriptor = described.get("/FontDescriptor", {})
            if not any(k in descriptor for k in ("/FontFile", "/FontFile2", "/FontFile3")):
                failures.append(f"page {n}: the font {font.get('/BaseFont')} is not embedded")
    return failures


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
        "name": "rptTagged", "language": "de-CH", "caption": "Sales & <regions>", "author": "Zoë",
        "recordSource": "SELECT * FROM tblSales ORDER BY Region, Item",
        "reportHeader": {"height": 3600, "controls": [
            {"type": "label", "name": "lblTitle", "caption": "Sales by region", "width": 6000, "height": 400},
            {"type": "image", "name": "imgLogo", "pictureData": png(), "altText": "The company logo",
             "top": 450, "width": 600, "height": 600},
            {"type": "chart", "name": "chSales", "chartType": "column",
             "rowSource": "SELECT Region, Sum(Amount) FROM tblSales GROUP BY Region",
             "top": 450, "left": 1000, "width": 4000, "height": 3000}]},
        "pageHeader": {"height": 300, "controls": [
            {"type": "label", "name": "lblItem", "caption": "Item", "width": 3000, "height": 280},
            {"type": "label", "name": "lblAmount", "caption": "Amount", "left": 3200, "width": 1500,
             "height": 280}]},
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
    archive_path = os.path.join(work, "archive.pdf")
    with open(os.path.join(work, "archive.json"), "w", encoding="utf-8") as f:
        json.dump(dict(report, name="rptArchive", pdfA=True), f)
    for args in (["report", "import", db, definition], ["report", "render", db, "rptTagged", pdf_path],
                 ["report", "import", db, os.path.join(work, "archive.json")],
                 ["report", "render", db, "rptArchive", archive_path]):
        run = subprocess.run([quorlin] + args, env=env, capture_output=True, timeout=120)
        if run.returncode != 0:
            sys.exit(f"quorlin {args[:2]} failed: {run.stderr.decode()}")

    # Import refuses what the PDF could not carry, naming its place.
    refused = [(dict(report, language="en_US"), "rptTagged': language is not a language tag"),
               (dict(report, detail={"controls": [{"type": "textBox", "name": "t", "altText": "x"}]}),
                "detail.controls[0].altText belongs to images, charts and barcodes only")]
    for bad, message in refused:
        with open(definition, "w", encoding="utf-8") as f:
            json.dump(bad, f)
        run = subprocess.run([quorlin, "report", "import", db, definition], env=env, capture_output=True, timeout=120)
        if run.returncode == 0 or message not in run.stderr.decode():
            failures.append(f"import did not refuse with {message!r}: {run.returncode} {run.stderr.decode()!r}")
    for path in (pdf_path, archive_path):
        check = subprocess.run(["qpdf", "--check", path], capture_output=True, timeout=120)
        if check.returncode != 0:
            failures.append(f"qpdf --check {os.path.basename(path)}: {check.stdout.decode()}{check.stderr.decode()}")
        with pikepdf.open(path) as pdf:
            failures += [f"{os.path.basename(path)}: {f}" for f in check_tree(pdf, path == pdf_path and "--print" in sys.argv)]
    with pikepdf.open(pdf_path) as pdf:
        if "/Metadata" in pdf.Root or "/OutputIntents" in pdf.Root:
            failures.append("a PDF not asked to be PDF/A claims to be one")
    with pikepdf.open(archive_path) as pdf:
        failures += [f"PDF/A: {f}" for f in check_pdfa(pdf)]
finally:
    shutil.rmtree(work, ignore_errors=True)

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
