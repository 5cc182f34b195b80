#!/usr/bin/python3
"""Reads an .xlsx file with openpyxl and prints its cells as JSON.

The cells come out in the shape xls_check.py gives for an .xls file ("t",
"v", "fmt", "date", "bold"), so a test compares the two workbooks cell by
cell. openpyxl also refuses a file whose package or XML is not sound: that
refusal is put in "errors".

usage: xlsx_check.py FILE [MAX_ROWS]   (rows of at most MAX_ROWS a sheet,
plus the last row, are dumped; default all; with MAX_ROWS the sheet is read
in openpyxl's streaming mode, which knows no column widths)
"""
import json
import re
import sys

import openpyxl


def unescape(text):
    """A text as Excel reads it: _xHHHH_ is the character U+HHHH (the file's
    escape for control characters; _x005F_ is the underscore)."""
    return re.sub(r"_x([0-9A-Fa-f]{4})_", lambda m: chr(int(m.group(1), 16)), text)


def cell_item(cell):
    v = cell.value
    if v is None:
        return {"t": "empty", "v": ""}
    if cell.data_type == "b":
        return {"t": "bool", "v": 1 if v else 0}
    if cell.data_type == "e":
        return {"t": "error", "v": v}
    if cell.is_date:
        d = v  # a time of day alone has no date, as xlrd gives it
        day = [d.year, d.month, d.day] if hasattr(d, "year") else [0, 0, 0]
        return {"t": "date", "fmt": cell.number_format,
                "date": day + [getattr(d, "hour", 0), getattr(d, "minute", 0), getattr(d, "second", 0)]}
    if isinstance(v, (int, float)):
        return {"t": "number", "v": float(v), "fmt": cell.number_format}
    return {"t": "text", "v": unescape(v), "bold": bool(cell.font and cell.font.b)}


def main():
    path = sys.argv[1]
    max_rows = int(sys.argv[2]) if len(sys.argv) > 2 else None
    result = {"errors": [], "sheets": []}
    try:
        book = openpyxl.load_workbook(path, read_only=max_rows is not None)
    except Exception as e:  # the reader's refusal is the finding
        result["errors"].append("openpyxl: %s" % e)
        json.dump(result, sys.stdout, ensure_ascii=False)
        return
    for ws in book.worksheets:
        rows, last, nrows, ncols = {}, None, 0, 0
        for r, row in enumerate(ws.iter_rows()):
            nrows = r + 1
            ncols = max(ncols, len(row))
            items = [cell_item(c) for c in row]
            if max_rows is None or r < max_rows:
                rows[str(r)] = items
            last = (r, items)
        if last is not None:
            rows[str(last[0])] = last[1]
        sheet = {"name": ws.title, "nrows": nrows, "ncols": ncols, "rows": rows}
        if max_rows is None:
            sheet["widths"] = {str(openpyxl.utils.column_index_from_string(k) - 1): d.width
                               for k, d in ws.column_dimensions.items() if d.width}
        result["sheets"].append(sheet)
    json.dump(result, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
