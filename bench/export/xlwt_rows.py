#!/usr/bin/python3
"""The same raw export done with xlwt, for comparison: rows of TABLE in DB,
field names first, numbers as numbers, ISO dates in date columns as dates.

usage: xlwt_rows.py DB TABLE OUT.xls
"""
import datetime
import sqlite3
import sys

import xlwt

db, table, out = sys.argv[1:4]
con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
cur = con.execute('SELECT * FROM "%s"' % table.replace('"', '""'))
names = [d[0] for d in cur.description]
decl = {r[1]: (r[2] or "").upper() for r in con.execute('PRAGMA table_info("%s")' % table.replace('"', '""'))}
is_date = [("DATE" in decl.get(n, "") or "TIME" in decl.get(n, "")) for n in names]
book = xlwt.Workbook(encoding="utf-8")
sheet = book.add_sheet(table[:31])
bold = xlwt.easyxf("font: bold on")
date_style = xlwt.easyxf(num_format_str="yyyy-mm-dd")
for c, n in enumerate(names):
    sheet.write(0, c, n, bold)
for r, row in enumerate(cur, start=1):
    for c, v in enumerate(row):
        if v is None:
            continue
        if is_date[c] and isinstance(v, str):
            try:
                sheet.write(r, c, datetime.datetime.strptime(v[:10], "%Y-%m-%d"), date_style)
                continue
            except ValueError:
                pass
        sheet.write(r, c, v)
book.save(out)
