#!/bin/sh
# The report tools end to end: setup stores rptTest, render writes real
# files, snapshots turn back into PDF and PNG, definitions go in and out.
#   report_tools_test.sh QUORLIN SAMPLE_DB
set -eu
quorlin=$1
sample=$2
dir=$(mktemp -d)
trap 'umount "$dir/full" 2>/dev/null || true; rm -rf "$dir"' EXIT
export QT_QPA_PLATFORM=offscreen
fail() { echo "FAIL: $*" >&2; exit 1; }

"$quorlin" setup "$dir/prog" >/dev/null
archive="$dir/prog/Reportqueuearchive.mdb"
[ "$("$quorlin" report list "$archive")" = rptTest ] || fail "setup did not store rptTest"

"$quorlin" report render "$archive" rpttest "$dir/t.pdf" >/dev/null 2>&1
pdftotext -layout "$dir/t.pdf" "$dir/t.txt"
grep -q "Quorlin Test Report" "$dir/t.txt" || fail "title missing"
grep -q "Fir O'Connell" "$dir/t.txt" || fail "rows missing"
grep -q "Page 1 of 1" "$dir/t.txt" || fail "page numbers missing"
grep -q '\$9,073.14' "$dir/t.txt" || fail "total missing"

# --where takes the filter as a page writes it or the bare condition.
for filter in "Region = 'East'" "WHERE Region = 'East'" " where Region='East'"; do
  "$quorlin" report render "$archive" rptTest "$dir/t.snp" --where "$filter" >/dev/null 2>&1 || fail "--where \"$filter\""
  "$quorlin" snapshot "$dir/t.snp" "$dir/back.pdf" >/dev/null 2>&1
  pdftotext -layout "$dir/back.pdf" - | grep -q "Dogwood Ltd" || fail "snapshot lost its rows (--where \"$filter\")"
  pdftotext -layout "$dir/back.pdf" - | grep -q "Cedar Works" && fail "the filter \"$filter\" was not applied"
done
"$quorlin" snapshot "$dir/t.snp" "$dir/page.png" >/dev/null 2>&1
[ "$(head -c 8 "$dir/page.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "no PNG"

# The other file types, told by extension whatever its letter case; .html is HTML too.
for out in t.RTF t.xls t.htm t.html; do
  "$quorlin" report render "$archive" rptTest "$dir/$out" >/dev/null 2>&1 || fail "render $out"
done
[ "$(head -c 6 "$dir/t.RTF")" = '{\rtf1' ] || fail "t.RTF is not Rich Text"
[ "$(head -c 8 "$dir/t.xls" | od -An -tx1 | tr -d ' \n')" = d0cf11e0a1b11ae1 ] || fail "t.xls is not a workbook"
for out in t.htm t.html; do head -c 15 "$dir/$out" | grep -q '<!DOCTYPE html>' || fail "$out is not HTML"; done
# Onto a full disk (a small tmpfs, where this may mount one) every type
# fails with a non-zero exit and leaves nothing under the name, whether
# nothing fits or a part would.
mkdir "$dir/full"
if mount -t tmpfs -o size=1m tmpfs "$dir/full" 2>/dev/null; then
  for free in 0 8; do
    rm -f "$dir/full/filler"
    dd if=/dev/zero of="$dir/full/filler" bs=4k 2>/dev/null || true
    [ "$free" -eq 0 ] || truncate -s "-${free}K" "$dir/full/filler"
    for out in t.pdf t.snp t.rtf t.xls t.htm; do
      if "$quorlin" report render "$archive" rptTest "$dir/full/$out" >/dev/null 2>"$dir/err"; then
        # Only a write that fitted may succeed, and then the file is whole.
        [ "$free" -ne 0 ] || fail "render $out onto a full disk exited 0"
        [ "$out" != t.pdf ] || qpdf --check "$dir/full/$out" >/dev/null 2>&1 || fail "render $out left a broken PDF"
      else
        [ -e "$dir/full/$out" ] && fail "render $out failed but left a file"
        grep -q "$out" "$dir/err" || fail "render $out: the message names no file: $(cat "$dir/err")"
      fi
      rm -f "$dir/full/$out"
    done
  done
  umount "$dir/full"
else
  echo "note: no tmpfs could be mounted; the full-disk render is not tested" >&2
fi

"$quorlin" help | grep -qxF "  quorlin report render DB NAME OUT.pdf|OUT.snp|OUT.rtf|OUT.xls|OUT.htm|OUT.xlsx [--where COND] [--value N=TEXT]... [--folder DIR]" ||
  fail "render's usage line"

# The sample's grouped report spans pages; every page is numbered.
"$quorlin" report render "$sample" rptSales "$dir/s.pdf" >/dev/null 2>&1
pages=$(pdfinfo "$dir/s.pdf" | awk '/^Pages:/ {print $2}')
[ "$pages" -ge 2 ] || fail "rptSales has $pages pages"
[ "$(pdftotext -layout "$dir/s.pdf" - | grep -c "Page [0-9]* of $pages")" -eq "$pages" ] || fail "page numbers"
pdftotext -layout "$dir/s.pdf" - | grep -q "Grand total, all regions" || fail "grand total missing"
"$quorlin" report render "$sample" rptSales "$dir/s.snp" >/dev/null 2>&1
"$quorlin" snapshot "$dir/s.snp" "$dir/s.png" --dpi 40 >/dev/null 2>&1
[ "$(ls "$dir"/s-*.png | wc -l)" -eq "$pages" ] || fail "one PNG per page expected"
"$quorlin" snapshot "$dir/s.snp" "$dir/two.png" --page 2 >/dev/null 2>&1
[ -s "$dir/two.png" ] || fail "--page wrote nothing"

# Export, import under the same name in another letter case, list.
"$quorlin" report export "$sample" RPTCUSTOMERS > "$dir/c.json"
sed 's/"rptCustomers"/"RptCustomers"/' "$dir/c.json" > "$dir/c2.json"
cp "$sample" "$dir/sample.sqlite"
"$quorlin" report import "$dir/sample.sqlite" "$dir/c2.json" >/dev/null 2>&1
[ "$("$quorlin" report list "$dir/sample.sqlite" | tr '\n' ' ')" = "rptCustomerOrderLines rptCustomerOrders RptCustomers rptSales " ] ||
  fail "import did not replace"
[ "$("$quorlin" report delete "$dir/sample.sqlite" rptcustomers)" = "deleted rptcustomers from $dir/sample.sqlite" ] ||
  fail "delete did not say what it did"
[ "$("$quorlin" report list "$dir/sample.sqlite" | tr '\n' ' ')" = "rptCustomerOrderLines rptCustomerOrders rptSales " ] ||
  fail "delete left the report"
if "$quorlin" report delete "$dir/sample.sqlite" rptCustomers 2>"$dir/err"; then fail "deleted a missing report"; fi
grep -qF "The report 'rptCustomers' does not exist" "$dir/err" || fail "message: $(cat "$dir/err")"
[ "$("$quorlin" export "$dir/sample.sqlite" QRYSALES "$dir/rows.xls")" = "wrote $dir/rows.xls (the rows of qrySales, field names first)" ] ||
  fail "export did not say what it wrote"

# Clear failures with exit status 1.
if "$quorlin" report render "$archive" rptNope "$dir/x.pdf" 2>"$dir/err"; then fail "rendered a missing report"; fi
grep -q "The report 'rptNope' does not exist in database '$archive'." "$dir/err" || fail "message: $(cat "$dir/err")"
[ -e "$dir/x.pdf" ] && fail "a failed render left a file"
if "$quorlin" report render "$archive" rptTest "$dir/t.doc" 2>"$dir/err"; then fail "rendered an unknown file type"; fi
[ "$(cat "$dir/err")" = "quorlin: report render: cannot tell the format of '$dir/t.doc' (use .pdf, .snp, .rtf, .xls, .htm or .xlsx)" ] ||
  fail "message: $(cat "$dir/err")"
echo '{"name": "rptBad", "recordSource": "qryTest", "detail": {"controls": [{"type": "textBox", "controlSource": "Nope"}]}}' > "$dir/bad.json"
if "$quorlin" report import "$archive" "$dir/bad.json" 2>"$dir/err"; then fail "imported a report with a bad field"; fi
grep -q "refers to \[Nope\]" "$dir/err" || fail "message: $(cat "$dir/err")"
echo '{"name": "rptBad", "recordSource": "qryTest", "detail": {"controls": [{"type": "textBox", "controlSource": "Amount", "format": "Currencyy"}]}}' > "$dir/bad.json"
if "$quorlin" report import "$archive" "$dir/bad.json" 2>"$dir/err"; then fail "imported a report with an unknown format"; fi
grep -qF 'detail.controls[0].format "Currencyy" is neither a named format nor a custom pattern (did you mean "Currency"?' "$dir/err" ||
  fail "message: $(cat "$dir/err")"
printf 'not a snapshot at all, really' > "$dir/junk.snp"
if "$quorlin" snapshot "$dir/junk.snp" "$dir/j.pdf" 2>"$dir/err"; then fail "read a junk snapshot"; fi
grep -q "is not a Quorlin snapshot" "$dir/err" || fail "message: $(cat "$dir/err")"
# The request's values: render --value N=TEXT is [PN]; a value not given is Null.
echo '{"name": "rptHello", "recordSource": "qryTest", "reportHeader": {"controls": [{"type": "textBox", "width": 6000,
  "controlSource": "=\"Hello \" & [P1] & IIf(IsNull([P10]), \" alone\", \" with \" & [P10])"}]}}' > "$dir/hello.json"
"$quorlin" report import "$archive" "$dir/hello.json" >/dev/null
"$quorlin" report render "$archive" rptHello "$dir/h.htm" --value 1=Ann >/dev/null 2>&1 || fail "render --value"
grep -q "Hello Ann alone" "$dir/h.htm" || fail "[P1] not printed"
"$quorlin" report render "$archive" rptHello "$dir/h.htm" --value 1=Ann --value 10=Bo >/dev/null 2>&1
grep -q "Hello Ann with Bo" "$dir/h.htm" || fail "[P10] not printed"
for bad in 11=x 0=x P1=x 1; do
  if "$quorlin" report render "$archive" rptHello "$dir/h2.htm" --value "$bad" 2>"$dir/err"; then fail "took --value $bad"; fi
  grep -q "needs N=TEXT with N from 1 to 10" "$dir/err" || fail "message: $(cat "$dir/err")"
done

# Bad conditional formats, visible expressions, links and sources of every kind of
# control are refused at import, by their place.
while IFS='|' read -r control message; do
  printf '{"name": "rptBad", "recordSource": "qryTest", "detail": {"controls": [%s]}}\n' "$control" > "$dir/bad.json"
  if "$quorlin" report import "$archive" "$dir/bad.json" 2>"$dir/err"; then fail "imported $control"; fi
  grep -qF "$message" "$dir/err" || fail "message for $control: $(cat "$dir/err")"
done <<'EOF'
{"type": "label", "caption": "x", "conditions": []}|detail.controls[0].conditions belong to text boxes only
{"type": "textBox", "controlSource": "Amount", "conditions": [{"when": "[Amount] < 0", "foreColor": "#ff0000"}]}|detail.controls[0].conditions[0].when must be an expression beginning with "="
{"type": "textBox", "controlSource": "Amount", "conditions": [{"when": "=1", "foreColor": "#ff0000"}, {"when": "=[Amount] <", "foreColor": "#ff0000"}]}|detail.controls[0].conditions[1].when is not a valid expression
{"type": "textBox", "name": "txtA", "controlSource": "Amount", "conditions": [{"when": "=[Nope] > 1", "backColor": "#ff0000"}]}|detail.controls[0].conditions[0].when (the control 'txtA') refers to [Nope]
{"type": "textBox", "controlSource": "Amount", "conditions": [{"when": "=1", "color": "#ff0000"}]}|detail.controls[0].conditions[0].color is not a known property
{"type": "textBox", "controlSource": "Amount", "conditions": [{"when": "=1", "foreColor": "red"}]}|detail.controls[0].conditions[0].foreColor must be a colour
{"type": "textBox", "controlSource": "Amount", "conditions": [{"when": "=1"}]}|detail.controls[0].conditions[0] changes nothing
{"type": "textBox", "controlSource": "Amount", "visible": "=[Page] > 1"}|detail.controls[0].visible may use [Page] and [Pages] only in the page header and footer
{"type": "textBox", "name": "txtB", "controlSource": "Amount", "visible": "=[Nope]"}|detail.controls[0].visible (the control 'txtB') refers to [Nope]
{"type": "label", "caption": "x", "visible": "=[Nope]"}|detail.controls[0].visible refers to [Nope]
{"type": "textBox", "controlSource": "Amount", "hyperlink": "=[Nope]"}|detail.controls[0].hyperlink refers to [Nope]
{"type": "barcode", "symbology": "qr", "controlSource": "Nope", "width": 1000, "height": 1000}|detail.controls[0].controlSource refers to [Nope]
{"type": "image", "controlSource": "=[Nope]", "width": 1000, "height": 1000}|detail.controls[0].controlSource refers to [Nope]
EOF
echo ok
