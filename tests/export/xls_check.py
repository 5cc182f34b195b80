#!/usr/bin/python3
"""Reads an .xls file with independent code and prints what it found as JSON.

Two readers: xlrd (cells, types, number formats, dates) and a small BIFF8
record walker of our own over xlrd's compound-document reader, which checks
the structure that readers forgive but Excel does not: record order, record
sizes, BOUNDSHEET offsets, SST counts and string splits, DIMENSIONS.

usage: xls_check.py FILE [MAX_ROWS]   (cells of at most MAX_ROWS rows a sheet,
plus the last row, are dumped; default all)
"""
import json
import struct
import sys

import xlrd
from xlrd import compdoc

MAX_DATA = 8224
BOF, EOF, CONTINUE = 0x0809, 0x000A, 0x003C
CODEPAGE, WINDOW1, FONT, FORMAT, XF, STYLE = 0x0042, 0x003D, 0x0031, 0x041E, 0x00E0, 0x0293
BOUNDSHEET, SST, EXTSST = 0x0085, 0x00FC, 0x00FF
DIMENSIONS, WINDOW2 = 0x0200, 0x023E
CELLS = {0x0203: "NUMBER", 0x00FD: "LABELSST", 0x0205: "BOOLERR", 0x027E: "RK",
         0x0201: "BLANK", 0x00BD: "MULRK", 0x0204: "LABEL", 0x0006: "FORMULA"}


def records(stream, start):
    pos = start
    while pos + 4 <= len(stream):
        rtype, size = struct.unpack_from("<HH", stream, pos)
        yield pos, rtype, stream[pos + 4:pos + 4 + size]
        pos += 4 + size
        if rtype == EOF:
            return


def read_sst(chunks, errors):
    """chunks: data of SST then its CONTINUE records. Returns the strings."""
    total, unique = struct.unpack_from("<II", chunks[0], 0)
    strings = []
    ci, pos = 0, 8

    def need(n):
        nonlocal ci, pos
        if pos + n > len(chunks[ci]):
            errors.append("SST: a string header or first character is split")
            raise ValueError
    try:
        for _ in range(unique):
            if pos == len(chunks[ci]):
                ci, pos = ci + 1, 0
            need(3)
            cch, flags = struct.unpack_from("<HB", chunks[ci], pos)
            pos += 3
            if flags & ~1:
                errors.append("SST: rich text or phonetic flags set (0x%02x)" % flags)
                raise ValueError
            text = []
            left = cch
            wide = flags & 1
            if left:
                need(2 if wide else 1)
            while left:
                if pos == len(chunks[ci]):
                    ci, pos = ci + 1, 0
                    wide = chunks[ci][0] & 1
                    pos = 1
                n = min(left, (len(chunks[ci]) - pos) // (2 if wide else 1))
                raw = chunks[ci][pos:pos + n * (2 if wide else 1)]
                text.append(raw.decode("utf-16-le" if wide else "latin-1", "surrogatepass"))
                pos += len(raw)
                left -= n
            strings.append("".join(text))
        if ci != len(chunks) - 1 or pos != len(chunks[ci]):
            errors.append("SST: bytes left after %d strings" % unique)
    except (ValueError, IndexError, struct.error):
        errors.append("SST: cannot read %d strings" % unique)
    return total, unique, strings


def walk(path):
    data = open(path, "rb").read()
    errors = []
    if data[:8] != bytes.fromhex("D0CF11E0A1B11AE1"):
        errors.append("not an OLE2 compound file")
        return {"errors": errors}
    minor, major, order, sector_shift, mini_shift = struct.unpack_from("<HHHHH", data, 24)
    cutoff = struct.unpack_from("<I", data, 56)[0]
    if (major, sector_shift, mini_shift, cutoff) != (3, 9, 6, 4096):
        errors.append("container: version %d, sectors 2^%d, mini 2^%d, cutoff %d"
                      % (major, sector_shift, mini_shift, cutoff))
    doc = compdoc.CompDoc(data, logfile=open("/dev/null", "w"))
    stream = doc.get_named_stream("Workbook")
    if stream is None:
        return {"errors": errors + ["no Workbook stream"]}
    if len(stream) < 4096:
        errors.append("Workbook stream is %d bytes, under the mini-stream cutoff" % len(stream))

    glob = list(records(stream, 0))
    for pos, rtype, body in glob:
        if len(body) > MAX_DATA:
            errors.append("globals record 0x%04x at %d holds %d bytes" % (rtype, pos, len(body)))
    types = [r[1] for r in glob]
    # The order of the globals substream, collapsed to one entry per run.
    runs = [t for i, t in enumerate(types) if i == 0 or types[i - 1] != t]
    runs = [t for t in runs if t != CONTINUE]
    expected = [BOF, CODEPAGE, WINDOW1, FONT, FORMAT, XF, STYLE, BOUNDSHEET, SST, EXTSST, EOF]
    if runs != expected:
        errors.append("globals order: " + " ".join("%04x" % t for t in runs))
    if glob and struct.unpack_from("<HH", glob[0][2], 0) != (0x0600, 0x0005):
        errors.append("globals BOF is not BIFF8 workbook globals")
    fonts = types.count(FONT)
    xfs = types.count(XF)
    if fonts < 5 or xfs < 16:
        errors.append("%d FONT and %d XF records" % (fonts, xfs))
    sst_at = types.index(SST) if SST in types else len(types)
    if CONTINUE in types[:sst_at]:
        errors.append("CONTINUE before the SST")
    codepage = [b for _, t, b in glob if t == CODEPAGE]
    if codepage and struct.unpack_from("<H", codepage[0])[0] != 1200:
        errors.append("CODEPAGE is not 1200")

    sst_chunks = []
    for i, (_, t, b) in enumerate(glob):
        if t == SST:
            sst_chunks = [b]
            for _, t2, b2 in glob[i + 1:]:
                if t2 != CONTINUE:
                    break
                sst_chunks.append(b2)
    total = unique = 0
    strings = []
    if sst_chunks:
        total, unique, strings = read_sst(sst_chunks, errors)

    sheets = []
    label_refs = 0
    for _, t, b in glob:
        if t != BOUNDSHEET:
            continue
        offset = struct.unpack_from("<I", b, 0)[0]
        cch, flags = b[6], b[7]
        name = b[8:8 + cch * (2 if flags & 1 else 1)].decode("utf-16-le" if flags & 1 else "latin-1")
        sheet = {"name": name, "offset": offset}
        sheets.append(sheet)
        if offset + 20 > len(stream) or struct.unpack_from("<HHHH", stream, offset)[0:1] != (BOF,) \
                or struct.unpack_from("<H", stream, offset + 6)[0] != 0x0010:
            errors.append("BOUNDSHEET '%s' offset %d is not a worksheet BOF" % (name, offset))
            continue
        recs = list(records(stream, offset))
        seen_dims = None
        rows = set()
        cols = set()
        order = []
        for pos, rt, body in recs:
            if len(body) > MAX_DATA:
                errors.append("sheet '%s' record 0x%04x holds %d bytes" % (name, rt, len(body)))
            if rt in CELLS:
                if seen_dims is None:
                    errors.append("sheet '%s': a cell before DIMENSIONS" % name)
                    seen_dims = (0, 0, 0, 0)
                r, c = struct.unpack_from("<HH", body, 0)
                rows.add(r)
                cols.add(c)
                if rt == 0x00FD:
                    label_refs += 1
                    isst = struct.unpack_from("<I", body, 6)[0]
                    if isst >= unique:
                        errors.append("sheet '%s': LABELSST %d past the SST" % (name, isst))
                order.append("cell")
            elif rt == DIMENSIONS:
                seen_dims = struct.unpack_from("<IIHH", body, 0)
                order.append("dims")
            else:
                order.append("%04x" % rt)
        collapsed = [o for i, o in enumerate(order) if i == 0 or order[i - 1] != o]
        if collapsed[1:2] == ["007d"]:  # column widths go between BOF and DIMENSIONS
            collapsed = collapsed[:1] + collapsed[2:]
        # Hyperlinks (HLINK) follow WINDOW2, as in [MS-XLS]'s worksheet order.
        if collapsed[-3:] == ["023e", "01b8", "000a"]:
            collapsed = collapsed[:-2] + collapsed[-1:]
        if collapsed not in (["0809", "dims", "cell", "023e", "000a"], ["0809", "dims", "023e", "000a"]):
            errors.append("sheet '%s' order: %s" % (name, " ".join(collapsed)))
        if rows and seen_dims:
            want = (min(rows), max(rows) + 1, min(cols), max(cols) + 1)
            if seen_dims[0] > want[0] or seen_dims[1] < want[1] or seen_dims[2] > want[2] or seen_dims[3] < want[3]:
                errors.append("sheet '%s': DIMENSIONS %s do not cover the cells %s" % (name, seen_dims, want))
        sheet["rows"] = len(rows)
    if total != label_refs:
        errors.append("SST total %d, LABELSST records %d" % (total, label_refs))
    if unique != len(strings) or len(set(strings)) != len(strings):
        errors.append("SST unique %d, strings read %d, distinct %d" % (unique, len(strings), len(set(strings))))
    return {"errors": errors, "sheets": sheets, "sst_unique": unique, "sst_total": total,
            "records": len(glob)}


MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September",
          "October", "November", "December"]
DAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]


def sections(fmt):
    """A number format split at ';' outside quotes and escapes."""
    out, cur, quoted, i = [], "", False, 0
    while i < len(fmt):
        c = fmt[i]
        if c == '\\' and not quoted and i + 1 < len(fmt):
            cur += fmt[i:i + 2]
            i += 2
            continue
        if c == '"':
            quoted = not quoted
        if c == ';' and not quoted:
            out.append(cur)
            cur = ""
        else:
            cur += c
        i += 1
    return out + [cur]


def tokens(sec):
    """(kind, text): kind 'lit' for shown text, else the format code."""
    out, i = [], 0
    while i < len(sec):
        c = sec[i]
        if c == '"':
            e = sec.find('"', i + 1)
            e = len(sec) if e < 0 else e
            out.append(("lit", sec[i + 1:e]))
            i = e + 1
        elif c == '\\' and i + 1 < len(sec):
            out.append(("lit", sec[i + 1]))
            i += 2
        elif sec[i:i + 5].upper() == "AM/PM":
            out.append(("ampm", sec[i:i + 5]))
            i += 5
        elif sec[i:i + 3].upper() == "A/P":
            out.append(("ampm", sec[i:i + 3]))
            i += 3
        elif c.lower() in "dmyhs":
            j = i
            while j < len(sec) and sec[j].lower() == c.lower():
                j += 1
            out.append((c.lower(), sec[i:j].lower()))
            i = j
        elif c in "0#?.,%" or (c in "Ee" and sec[i + 1:i + 2] in ("+", "-")):
            if c in "Ee":
                out.append(("exp", sec[i:i + 2]))
                i += 2
            else:
                out.append((c, c))
                i += 1
        else:
            out.append(("lit", c))
            i += 1
    return out


def show_date(serial, toks):
    """A serial as a workbook shows it: 1900 counted as a leap year."""
    import datetime
    day = int(serial // 1)
    secs = int(round((serial - day) * 86400))
    if secs >= 86400:
        day, secs = day + 1, secs - 86400
    if day == 60:
        y, mo, d, wd = 1900, 2, 29, 2
    else:
        dt = datetime.date(1899, 12, 31 if day < 60 else 30) + datetime.timedelta(days=day)
        y, mo, d, wd = dt.year, dt.month, dt.day, dt.weekday()
    h, mi, s = secs // 3600, secs // 60 % 60, secs % 60
    twelve = any(k == "ampm" for k, _ in toks)
    codes = [k for k, _ in toks]
    out = ""
    for n, (k, t) in enumerate(toks):
        if k == "lit":
            out += t
        elif k == "d":
            out += [str(d), "%02d" % d, DAYS[wd][:3], DAYS[wd]][min(len(t), 4) - 1]
        elif k == "m":
            before = [c for c in codes[:n] if c != "lit"]
            after = [c for c in codes[n + 1:] if c != "lit"]
            if len(t) <= 2 and ((before and before[-1] == "h") or (after and after[0] == "s")):
                out += str(mi) if len(t) == 1 else "%02d" % mi
            else:
                out += [str(mo), "%02d" % mo, MONTHS[mo - 1][:3], MONTHS[mo - 1], MONTHS[mo - 1][0]][min(len(t), 5) - 1]
        elif k == "y":
            out += "%02d" % (y % 100) if len(t) <= 2 else str(y)
        elif k == "h":
            hv = (h % 12 or 12) if twelve else h
            out += str(hv) if len(t) == 1 else "%02d" % hv
        elif k == "s":
            out += str(s) if len(t) == 1 else "%02d" % s
        elif k == "ampm":
            out += ("AM" if h < 12 else "PM") if len(t) == 5 else ("A" if h < 12 else "P")
        else:
            out += t
    return out


def show_number(v, sec):
    """One section applied to a number that is not negative."""
    import decimal
    toks = tokens(sec)
    exp_at = next((i for i, (k, _) in enumerate(toks) if k == "exp"), None)
    mantissa_end = len(toks) if exp_at is None else exp_at
    digits = [i for i, (k, _) in enumerate(toks[:mantissa_end]) if k in "0#?.,"]
    if not digits:
        return "".join(t for k, t in toks)
    first, last = digits[0], digits[-1]
    body = "".join(t for k, t in toks[first:last + 1])
    if any(k == "lit" for k, _ in toks[first:last + 1]):
        raise ValueError("literal inside the digits of %r" % sec)
    prefix = "".join(t for k, t in toks[:first])
    suffix_toks = toks[last + 1:]
    v *= 100 ** sum(1 for k, _ in toks if k == "%")
    v = decimal.Decimal("%.15g" % v)  # a spreadsheet shows 15 significant digits
    int_part, _, dec_part = body.partition(".")
    grouping = "," in int_part
    int_places = int_part.replace(",", "")
    min_int = int_places.count("0")
    min_dec, max_dec = len(dec_part.rstrip("#")), len(dec_part)
    exponent = ""
    if exp_at is not None:
        exp_sign = toks[exp_at][1][1]
        exp_digits = 0
        k = exp_at + 1
        while k < len(toks) and toks[k][0] == "0":
            exp_digits += 1
            k += 1
        suffix_toks = toks[k:]
        e = 0 if v == 0 else int(v.adjusted()) - (max(min_int, 1) - 1)
        m = v.scaleb(-e)
        if m.quantize(decimal.Decimal(1).scaleb(-max_dec), decimal.ROUND_HALF_UP) >= 10 ** max(min_int, 1):
            e += 1
            m = v.scaleb(-e)
        v = m
        exponent = "E" + ("-" if e < 0 else ("+" if exp_sign == "+" else "")) + str(abs(e)).zfill(exp_digits)
    q = v.quantize(decimal.Decimal(1).scaleb(-max_dec), decimal.ROUND_HALF_UP)
    text = "{:f}".format(q)
    ip, _, dp = text.partition(".")
    while len(dp) > min_dec and dp.endswith("0"):
        dp = dp[:-1]
    if ip == "0" and min_int == 0:
        ip = ""
    ip = ip.zfill(min_int)
    if grouping and ip:
        ip = "{:,}".format(int(ip)).zfill(len(ip)) if len(ip) > 3 else ip
    out = ip + ("." + dp if "." in body else "")
    suffix = "".join(t for k, t in suffix_toks)
    return prefix + out + exponent + suffix


def show(ctype, value, fmt):
    """The text a spreadsheet shows for a cell: its value through its format."""
    if ctype == xlrd.XL_CELL_TEXT:
        return value
    if ctype == xlrd.XL_CELL_BOOLEAN:
        return "TRUE" if value else "FALSE"
    if ctype not in (xlrd.XL_CELL_NUMBER, xlrd.XL_CELL_DATE):
        return ""
    if fmt == "General":
        return ("%d" % value) if value == int(value) and abs(value) < 1e15 else ("%.15g" % value).replace("e", "E")
    secs = sections(fmt)[:3]
    if ctype == xlrd.XL_CELL_DATE:
        return show_date(value, tokens(secs[0]))
    if value == 0 and len(secs) >= 3:
        return show_number(0.0, secs[2])
    if value < 0 and len(secs) >= 2:
        return show_number(-value, secs[1])
    text = show_number(abs(value), secs[0])
    return ("-" + text) if value < 0 else text


def cells(path, max_rows):
    book = xlrd.open_workbook(path, formatting_info=True, logfile=open("/dev/null", "w"))
    names = {xlrd.XL_CELL_EMPTY: "empty", xlrd.XL_CELL_TEXT: "text", xlrd.XL_CELL_NUMBER: "number",
             xlrd.XL_CELL_DATE: "date", xlrd.XL_CELL_BOOLEAN: "bool", xlrd.XL_CELL_ERROR: "error",
             xlrd.XL_CELL_BLANK: "blank"}
    out = []
    for sh in book.sheets():
        rows = list(range(min(sh.nrows, max_rows)))
        if sh.nrows and (sh.nrows - 1) not in rows:
            rows.append(sh.nrows - 1)
        dumped = {}
        for r in rows:
            row = []
            for c in range(sh.ncols):
                cell = sh.cell(r, c)
                item = {"t": names[cell.ctype], "v": cell.value}
                fmt = book.format_map[book.xf_list[cell.xf_index].format_key].format_str
                if cell.ctype in (xlrd.XL_CELL_NUMBER, xlrd.XL_CELL_DATE):
                    item["fmt"] = fmt
                if cell.ctype == xlrd.XL_CELL_DATE:
                    try:
                        item["date"] = list(xlrd.xldate_as_tuple(cell.value, book.datemode))
                    except xlrd.xldate.XLDateAmbiguous:  # serials before 1900-03-01
                        item["date"] = None
                try:
                    item["shown"] = show(cell.ctype, cell.value, fmt)
                except (ValueError, IndexError) as e:
                    item["shown_error"] = str(e)
                if cell.ctype == xlrd.XL_CELL_TEXT:
                    item["bold"] = book.font_list[book.xf_list[cell.xf_index].font_index].weight >= 700
                row.append(item)
            dumped[str(r)] = row
        widths = {str(c): info.width for c, info in sh.colinfo_map.items()}
        links = [{"row": h.frowx, "col": h.fcolx, "type": h.type, "url": h.url_or_path} for h in sh.hyperlink_list]
        out.append({"name": sh.name, "nrows": sh.nrows, "ncols": sh.ncols, "rows": dumped, "widths": widths,
                    "links": links})
    return out


def main():
    path = sys.argv[1]
    max_rows = int(sys.argv[2]) if len(sys.argv) > 2 else 1 << 30
    result = walk(path)
    try:
        result["sheets_xlrd"] = cells(path, max_rows)
    except Exception as e:  # the reader's refusal is the finding
        result["errors"].append("xlrd: %s" % e)
    json.dump(result, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
