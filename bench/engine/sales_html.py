#!/usr/bin/python3
"""Writes the rows of a report as one HTML page, grouped as rptSales groups
them (region, then month, with subtotals and a grand total), for headless
Chromium to print. Usage: sales_html.py DB OUT.html [test]"""
import html
import sqlite3
import sys

db, out = sys.argv[1], sys.argv[2]
test = len(sys.argv) > 3 and sys.argv[3] == "test"
con = sqlite3.connect(db)
parts = ["""<!DOCTYPE html><html><head><meta charset="utf-8"><title>Sales</title><style>
@page { size: A4; margin: 2cm 2cm 1.6cm 2cm; }
body { font: 9pt Arial, sans-serif; }
h1 { font-size: 20pt; color: #1f3864; margin: 0 0 4pt; }
table { width: 100%; border-collapse: collapse; }
thead th { text-align: left; border-bottom: 1pt solid #000; }
td.n, th.n { text-align: right; }
tr.region td { background: #1f3864; color: #fff; font-weight: bold; font-size: 11pt; }
tr.month td { color: #1f3864; font-weight: bold; font-style: italic; }
tr.sub td { border-top: 0.5pt solid #808080; }
tr.total td { font-weight: bold; border-top: 1pt solid #1f3864; }
</style></head><body>"""]
if test:
    parts.append("<h1>Quorlin Test Report</h1><table><thead><tr><th class=n>ID</th><th>Name</th><th>Region</th>"
                 "<th class=n>Amount</th><th class=n>Order Date</th></tr></thead><tbody>")
    total = 0
    for row in con.execute("SELECT ID, Name, Region, Amount, OrderDate FROM qryTest ORDER BY ID"):
        total += row[3]
        parts.append("<tr><td class=n>%d</td><td>%s</td><td>%s</td><td class=n>$%s</td><td class=n>%s</td></tr>" % (
            row[0], html.escape(row[1]), html.escape(row[2]), format(row[3], ",.2f"), row[4]))
    parts.append("<tr class=total><td></td><td>Total</td><td></td><td class=n>$%s</td><td></td></tr>" % format(total, ",.2f"))
else:
    parts.append("<h1>Sales by Region and Month</h1><table><thead><tr><th>Date</th><th>Customer</th><th>Product</th>"
                 "<th class=n>Qty</th><th class=n>Price</th><th class=n>Amount</th></tr></thead><tbody>")
    rows = con.execute("SELECT Region, substr(OrderDate, 1, 7), OrderDate, CustomerName, Product, Quantity, UnitPrice,"
                       " Amount FROM qrySales ORDER BY Region, OrderDate").fetchall()
    grand = 0
    i = 0
    while i < len(rows):
        region = rows[i][0]
        parts.append("<tr class=region><td colspan=6>%s region</td></tr>" % html.escape(region))
        rtotal = 0
        while i < len(rows) and rows[i][0] == region:
            month = rows[i][1]
            parts.append("<tr class=month><td colspan=6>%s</td></tr>" % month)
            mtotal = 0
            while i < len(rows) and rows[i][0] == region and rows[i][1] == month:
                r = rows[i]
                mtotal += r[7]
                parts.append("<tr><td>%s</td><td>%s</td><td>%s</td><td class=n>%d</td><td class=n>%s</td>"
                             "<td class=n>$%s</td></tr>" % (r[2], html.escape(r[3]), html.escape(r[4]), r[5],
                                                            format(r[6], ",.2f"), format(r[7], ",.2f")))
                i += 1
            parts.append("<tr class=sub><td></td><td colspan=4>Subtotal %s</td><td class=n>$%s</td></tr>" % (
                month, format(mtotal, ",.2f")))
            rtotal += mtotal
        parts.append("<tr class=total><td></td><td colspan=4>Total for %s</td><td class=n>$%s</td></tr>" % (
            html.escape(region), format(rtotal, ",.2f")))
        grand += rtotal
    parts.append("<tr class=total><td></td><td colspan=4>Grand total</td><td class=n>$%s</td></tr>" % format(grand, ",.2f"))
parts.append("</tbody></table></body></html>")
with open(out, "w", encoding="utf-8") as f:
    f.write("\n".join(parts))
