#!/usr/bin/python3
"""A report's locale as readers see it: one fixture rendered by
`quorlin report render` in the built-in locale and in de_DE, fr_FR and
ja_JP, read back from the PDF (pdftotext), the HTML (html5lib: its lang and
its texts) and the workbook (openpyxl: numbers stay numbers, the number
format codes follow the locale). The built-in locale prints as it always
has. A locale no ICU data knows is refused at import with its place, and
in quorlin.conf told by `quorlin check`; the folder's default applies to a
report without a locale of its own.

usage: locale_test.py QUORLIN
"""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

import html5lib
import openpyxl

quorlin = sys.argv[1]
controls = [("Amount", "Currency"), ("=-[Amount]", "Currency"), ("Amount", "Standard"), ("Amount", ""),
            ("Day", "Short Date"), ("Day", "Medium Date"), ("Day", "Long Date"), ("Day", "Long Time"),
            ("Day", "Medium Time"), ("Day", "dddd d mmmm yyyy"), ("Day", "")]
# What each control prints, per locale (None: the built-in one); the spaces
# ICU puts in French numbers (U+202F, U+00A0) are compared as plain spaces.
cases = {
    None: ("en", ["$1,234,567.89", "($1,234,567.89)", "1,234,567.89", "1234567.891", "3/5/2027", "05-Mar-27",
                  "Friday, March 5, 2027", "2:07:09 PM", "2:07 PM", "Friday 5 March 2027", "3/5/2027 2:07:09 PM"]),
    "de_DE": ("de-DE", ["1.234.567,89 €", "-1.234.567,89 €", "1.234.567,89", "1234567,891", "05.03.27", "05.03.2027",
                        "Freitag, 5. März 2027", "14:07:09", "14:07", "Freitag 5 März 2027", "05.03.27 14:07:09"]),
    "fr_FR": ("fr-FR", ["1 234 567,89 €", "-1 234 567,89 €", "1 234 567,89", "1234567,891", "05/03/2027",
                        "5 mars 2027", "vendredi 5 mars 2027", "14:07:09", "14:07", "vendredi 5 mars 2027",
                        "05/03/2027 14:07:09"]),
    "ja_JP": ("ja-JP", ["￥1,234,568", "-￥1,234,568", "1,234,567.89", "1234567.891", "2027/03/05", "2027/03/05",
                        "2027年3月5日金曜日", "14:07:09", "14:07", "金曜日 5 3月 2027", "2027/03/05 14:07:09"]),
}
# The workbook's codes of Currency and Short Date, per locale.
codes = {None: ("$#,##0.00;($#,##0.00)", "m/d/yyyy"), "de_DE": ('#,##0.00" €";-#,##0.00" €"', "dd.mm.yy"),
         "fr_FR": ('#,##0.00" €";-#,##0.00" €"', "dd/mm/yyyy"), "ja_JP": ('"￥"#,##0;-"￥"#,##0', "yyyy/mm/dd")}


def plain(text):
    return text.replace("\u202f", " ").replace("\u00a0", " ")


work = tempfile.mkdtemp(prefix="quorlin-locale-")
env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
failures = []


def run(*args, check=True):
    p = subprocess.run([quorlin, *args], env=env, capture_output=True, timeout=120, text=True)
    if check and p.returncode != 0:
        raise RuntimeError(f"quorlin {' '.join(args)} failed: {p.stderr}")
    return p


def definition(name, locale):
    report = {"name": name, "recordSource": "tblDays", "detail": {"height": 300 * len(controls), "controls": [
        {"type": "textBox", "name": f"txt{i}", "controlSource": source, "format": fmt, "left": 0, "top": i * 300,
         "width": 7000, "height": 280} for i, (source, fmt) in enumerate(controls)]}}
    if locale:
        report["locale"] = locale
    path = os.path.join(work, name + ".json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(report, f)
    return path


def check_rendered(db, name, locale, want_lang, want, folder):
    out = os.path.join(work, name)
    for ext in ("pdf", "html", "xlsx"):
        run("report", "render", db, name, f"{out}.{ext}", "--folder", folder)
    pdf_lines = plain(subprocess.run(["pdftotext", out + ".pdf", "-"], capture_output=True, check=True,
                                     text=True, timeout=60).stdout).split("\n")
    with open(out + ".html", "rb") as f:
        doc = html5lib.parse(f, namespaceHTMLElements=False)
    html_text = plain("\n".join(doc.itertext()))
    for text in want:
        if plain(text) not in pdf_lines:
            failures.append(f"{name} PDF: {text!r} is not a line of {pdf_lines!r}")
        if plain(text) not in html_text:
            failures.append(f"{name} HTML: {text!r} is not shown")
    if doc.get("lang") != want_lang:
        failures.append(f"{name} HTML: lang is {doc.get('lang')!r}, not {want_lang!r}")
    sheet = openpyxl.load_workbook(out + ".xlsx").active
    amount, day = sheet.cell(2, 1), sheet.cell(2, 5)
    got = (amount.value, plain(amount.number_format), plain(day.number_format))
    if got != (1234567.891, *codes[locale]) or not hasattr(day.value, "year"):
        failures.append(f"{name} workbook: Currency and Short Date cells are {got!r}, {day.value!r}")


try:
    db = os.path.join(work, "days.sqlite")
    with sqlite3.connect(db) as c:
        c.execute("CREATE TABLE tblDays (ID INTEGER, Amount REAL, Day TEXT)")
        c.execute("INSERT INTO tblDays VALUES (1, 1234567.891, '2027-03-05 14:07:09')")
    plain_folder = os.path.join(work, "plain")
    german_folder = os.path.join(work, "german")
    bad_folder = os.path.join(work, "bad")
    for folder, conf in ((plain_folder, ""), (german_folder, "[output]\nlocale=de_DE\n"),
                         (bad_folder, "[output]\nlocale=xx_QQ\n")):
        os.mkdir(folder)
        with open(os.path.join(folder, "quorlin.conf"), "w") as f:
            f.write(conf)
    for locale, (lang, want) in cases.items():
        name = "rpt" + (locale or "Builtin").replace("_", "")
        run("report", "import", db, definition(name, locale))
        check_rendered(db, name, locale, lang, want, plain_folder)
    # The folder's default for a report without one; a report's own wins.
    check_rendered(db, "rptBuiltin", "de_DE", *cases["de_DE"], german_folder)
    check_rendered(db, "rptjaJP", "ja_JP", *cases["ja_JP"], german_folder)

    for bad in ("xx_QQ", "de_DE; DROP", "../../etc"):
        p = run("report", "import", db, definition("rptBad", bad), check=False)
        if p.returncode == 0 or "locale" not in p.stderr or "is not a locale" not in p.stderr:
            failures.append(f"import of locale {bad!r}: exit {p.returncode}, {p.stderr!r}")
    p = run("check", "--folder", bad_folder, check=False)
    if p.returncode != 1 or "[output] locale" not in p.stderr or "xx_QQ" not in p.stderr:
        failures.append(f"check of a bad [output] locale: exit {p.returncode}, {p.stderr!r}")
finally:
    shutil.rmtree(work, ignore_errors=True)

for f in failures:
    print(f)
print(f"{len(failures)} failed")
sys.exit(1 if failures else 0)
