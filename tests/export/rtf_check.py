#!/usr/bin/python3
"""Checks the structure of an RTF file and prints what it found as JSON.

No RTF validator exists here and the readers accept anything, so this checks
what Word needs: the header, balanced braces (escaped ones ignored), a font
and colour table, document settings before the first text, and in every
table row as many \\cell as \\cellx, with every cell paragraph marked \\intbl.

usage: rtf_check.py FILE
"""
import json
import re
import sys


def tokens(data):
    """Control words, control symbols, braces and text runs."""
    i, n = 0, len(data)
    while i < n:
        c = data[i]
        if c == "\\":
            m = re.compile(r"\\([a-zA-Z]+)(-?\d+)? ?").match(data, i)
            if m:
                yield ("word", m.group(1), m.group(2))
                i = m.end()
            else:
                yield ("symbol", data[i + 1:i + 2], None)
                i += 2
        elif c in "{}":
            yield (c, None, None)
            i += 1
        elif c in "\r\n":
            i += 1
        else:
            j = i
            while j < n and data[j] not in "\\{}\r\n":
                j += 1
            yield ("text", data[i:j], None)
            i = j


def main():
    raw = open(sys.argv[1], "rb").read()
    errors = []
    if any(b > 0x7F for b in raw):
        errors.append("bytes above 0x7F: non-ASCII must be escaped")
    data = raw.decode("latin-1")
    if not data.startswith("{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1"):
        errors.append("header: " + data[:40])
    depth = 0
    rows = cells = cellxs = pages = unicode_chars = 0
    settings = {}
    in_row = False
    seen_text = False
    settings_after_text = []
    row_errors = []
    for kind, word, arg in tokens(data):
        if kind == "{":
            depth += 1
        elif kind == "}":
            depth -= 1
            if depth < 0:
                errors.append("a closing brace without an opening one")
                depth = 0
        elif kind == "word":
            if word in ("paperw", "paperh", "margl", "margr", "margt", "margb"):
                settings[word] = int(arg)
                if seen_text:
                    settings_after_text.append(word)
            elif word == "trowd":
                if in_row and cells:
                    row_errors.append("\\trowd inside a row")
                in_row, cells, cellxs = True, 0, 0
            elif word == "cellx":
                cellxs += 1
                if int(arg) < 0:
                    row_errors.append("a cell left of the margin")
            elif word == "cell":
                cells += 1
            elif word == "row":
                rows += 1
                if cells != cellxs:
                    row_errors.append("row %d: %d \\cell, %d \\cellx" % (rows, cells, cellxs))
                in_row = False
            elif word == "page":
                pages += 1
            elif word == "u":
                unicode_chars += 1
        elif kind == "text" and depth == 1 and word.strip():
            seen_text = True
    if depth != 0:
        errors.append("braces unbalanced: depth %d at the end" % depth)
    if settings_after_text:
        errors.append("document settings after text: %s" % settings_after_text)
    if "\\fonttbl" not in data or "\\colortbl" not in data:
        errors.append("no font or colour table")
    # Every paragraph between \trowd and \row is in the table.
    for m in re.finditer(r"\\trowd(.*?)\\row(?![a-z])", data, re.S):
        body = m.group(1)
        pards = len(re.findall(r"\\pard(?![a-z])", body))
        intbl = len(re.findall(r"\\pard\\intbl", body))
        if pards != intbl:
            row_errors.append("a paragraph in a row without \\intbl")
    errors.extend(row_errors[:10])
    json.dump({"errors": errors, "rows": rows, "page_breaks": pages, "settings": settings,
               "unicode_escapes": unicode_chars}, sys.stdout)


if __name__ == "__main__":
    main()
