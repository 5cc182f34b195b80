// The report as a workbook, read by xlrd and the record walker.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/export/excel_format.h"
#include "engine/export/export.h"
#include "engine/report/format.h"
#include "sqlite/sqlite.h"
#include "tests/export/readers.h"
#include "tests/export/report_fixture.h"
#include "tests/support/temp_dir.h"

using namespace quorlin;
using namespace quorlin::testing;
using nlohmann::json;

// The row numbers below follow from the sample: of 150 rows East gets 38, as i * 4 / 150 stays 0
// up to i = 37, and each group header and footer takes a row too. The checker keys its rows by
// zero-based number as a string, each holding a list of cells.
TEST(ReportWorkbook, GroupedReportGivesHeadingDetailsAndTotalsUnderTheirColumns) {
  TempDir dir;
  const auto rows = sampleSales(150);
  const auto report = salesReport(rows);
  const std::string path = dir.file("Report4.xls");
  exporting::writeReportWorkbook(report, path);

  json book = readWorkbook(path);
  EXPECT_TRUE(book["errors"].empty()) << book["errors"].dump(1);
  ASSERT_EQ(book["sheets_xlrd"].size(), 1u);
  const json& sheet = book["sheets_xlrd"][0];
  EXPECT_EQ(sheet["name"], "rptSales");
  // Headings, four group headers, 150 details, four group totals and the grand total make 160; the
  // page headers repeated on later pages add none. It is an ASSERT because looking up a missing
  // key in a const json is undefined.
  ASSERT_EQ(sheet["nrows"], 1 + 4 + 150 + 4 + 1);
  EXPECT_EQ(sheet["ncols"], 3);
  const json& cells = sheet["rows"];
  // Headings from the page header's labels, matched by position.
  int c = 0;
  for (const char* name : {"Customer", "Sold", "Amount"}) {
    EXPECT_EQ(cells["0"][c]["v"], name);
    EXPECT_EQ(cells["0"][c++]["bold"], true);
  }
  EXPECT_EQ(cells["1"][0]["v"], "East");  // the group header's value
  EXPECT_EQ(cells["1"][1]["t"], "empty");
  const json& first = cells["2"];
  EXPECT_EQ(first[0]["v"], rows[0].customer);
  EXPECT_EQ(first[1]["t"], "date");
  EXPECT_EQ(first[1]["fmt"], "m/d/yyyy");  // Short Date as the engine prints it
  EXPECT_EQ(first[1]["date"], json::parse("[2024,5,1,0,0,0]"));
  EXPECT_EQ(first[2]["t"], "number");
  EXPECT_EQ(first[2]["v"], rows[0].amount);
  EXPECT_EQ(first[2]["fmt"], "#,##0.00");

  double east = 0, grand = 0;
  int eastCount = 0;
  for (const auto& r : rows) {
    grand += r.amount;
    if (r.region == "East") east += r.amount, ++eastCount;
  }
  // The 38 East rows fill rows 2 to 39, so their total is in row 40 and the next region's header
  // in row 41.
  const json& total = cells[std::to_string(2 + eastCount)];
  // The workbook takes the band's label, Total, and not the page's text, Total East.
  EXPECT_EQ(total[0]["v"], "Total");
  // The comparison can be exact, because the amounts are multiples of a half, which doubles add
  // without error at this size.
  EXPECT_EQ(total[2]["v"], east);
  EXPECT_EQ(total[2]["fmt"], "#,##0.00");
  EXPECT_EQ(cells[std::to_string(3 + eastCount)][0]["v"], "North");
  const json& last = cells["159"];
  EXPECT_EQ(last[0]["v"], "Grand total");
  // The fixture adds up region totals while this test adds row by row, so the order of additions
  // differs and a tolerance is allowed.
  EXPECT_NEAR(last[2]["v"].get<double>(), grand, 1e-6);
  // Columns as wide as their controls (1/256 of a 105-twip digit).
  EXPECT_EQ(sheet["widths"]["0"], 3600 * 256 / 105);
  // Widths are rounded to the nearest unit: 1800 * 256 / 105 is 4388.57, which the integer
  // division cuts to 4388, so one is added. 3600 gives 8777.14 and needs nothing.
  EXPECT_EQ(sheet["widths"]["2"], 1800 * 256 / 105 + 1);
}

// No label stands over a single column here, so the headings must fall back to the control names,
// and the sheet's name to the caption, as the test sets no report name.
TEST(ReportWorkbook, WithoutColumnLabelsControlNamesHeadTheColumns) {
  using namespace pages;
  Pages report;
  report.caption = "Stock";
  auto control = [](std::string name, Value v, std::string formatted, int left, std::string format = "") {
    BandControl c;
    c.name = std::move(name);
    c.value = std::move(v);
    c.formatted = std::move(formatted);
    c.left = left;
    c.width = 1400;
    c.numberFormat = std::move(format);
    return c;
  };
  BandControl title;
  title.isLabel = true;
  title.formatted = "Stock list";  // spans every column: a title, not a heading
  title.width = 9000;
  report.bands.push_back({SectionKind::ReportHeader, -1, 0, {title}});
  report.bands.push_back(
      {SectionKind::Detail, -1, 0,
       {control("Item", std::string("Bolt"), "Bolt", 0), control("Price", 2.5, "$2.50", 1500, "Currency"),
        control("Share", 0.125, "12.50%", 3000, "Percent"), control("InStock", true, "Yes", 4500),
        control("Checked", DateValue{45413.75}, "2024-05-01 18:00", 6000, "General Date"),
        control("Note", std::monostate{}, "", 7500)}});
  TempDir dir;
  const std::string path = dir.file("stock.xls");
  exporting::writeReportWorkbook(report, path);

  json book = readWorkbook(path);
  EXPECT_TRUE(book["errors"].empty()) << book["errors"].dump(1);
  const json& sheet = book["sheets_xlrd"][0];
  EXPECT_EQ(sheet["name"], "Stock");
  const std::vector<std::string> heads = {"Item", "Price", "Share", "InStock", "Checked", "Note"};
  for (std::size_t i = 0; i < heads.size(); ++i) EXPECT_EQ(sheet["rows"]["0"][i]["v"], heads[i]);
  const json& row = sheet["rows"]["1"];
  EXPECT_EQ(row[0]["v"], "Bolt");
  EXPECT_EQ(row[1]["v"], 2.5);
  EXPECT_EQ(row[1]["fmt"], "$#,##0.00;($#,##0.00)");
  EXPECT_EQ(row[2]["fmt"], "0.00%");
  EXPECT_EQ(row[3]["t"], "bool");
  EXPECT_EQ(row[4]["t"], "date");
  EXPECT_EQ(row[4]["date"], json::parse("[2024,5,1,18,0,0]"));
  EXPECT_EQ(row[5]["t"], "empty");
}

namespace {

// The text comes from engine::formatValue, so cells are measured against the engine's own print
// and not against a literal. It has to be made before v and format are moved from.
pages::BandControl shown(pages::Value v, std::string format, int decimalPlaces = -1) {
  pages::BandControl c;
  c.name = "Value";
  c.formatted = engine::formatValue(v, format, decimalPlaces);
  c.value = std::move(v);
  c.numberFormat = std::move(format);
  c.decimalPlaces = decimalPlaces;
  c.width = 2000;
  return c;
}

}  // namespace

namespace {

// One value, its format and the cell type the workbook should give it. The expected text is not
// listed, since the test asks the engine for it.
struct FormatCase {
  pages::Value value;
  std::string format;
  // -1 when the control sets no number of places; Currency then prints two, as in $10.00.
  int places;
  const char* type;  // what xlrd reads
};

// The position in this list ties report and check together: formatsReport makes one band per case
// in this order, and the test looks for case i in row i + 1, below the heading.
std::vector<FormatCase> formatCases() {
  using pages::DateValue;
  const std::string accounting = "#,##0.00;(#,##0.00);\"-\"";
  // The format counts for more than the value's type: 45413.75 is a plain double but must be a
  // date under a date format, and true becomes a number under True/False, while a boolean without
  // a format stays a boolean cell. A time of 0.75 stays a date under Short Time, which shows no
  // day, but turns into text under General Date.
  return {
      {-1234.5, "Currency", -1, "number"},
      {1234.5, "Currency", 0, "number"},
      {1e15, "Currency", -1, "number"},
      {1234.5, "Euro", -1, "number"},
      {-1234.5, "Euro", -1, "number"},
      {-3.0, accounting, -1, "number"},
      {0.0, accounting, -1, "number"},
      {1234.567, accounting, -1, "number"},
      {12.34, "0.0\" kg\"", -1, "number"},
      {-1.0, "Yes/No", -1, "number"},
      {0.0, "Yes/No", -1, "number"},
      {true, "True/False", -1, "number"},
      {false, "True/False", -1, "number"},
      {1.0, "On/Off", -1, "number"},
      {0.125, "Percent", -1, "number"},
      {9.999, "Scientific", -1, "number"},
      {-0.000123, "Scientific", -1, "number"},
      {1234567.891, "Standard", -1, "number"},
      {3.14159, "Fixed", 3, "number"},
      {42.25, "General Number", 1, "number"},
      {0.5, "#.00", -1, "number"},
      {45413.75, "Short Date", -1, "date"},
      {45413.75, "Medium Date", -1, "date"},
      {45413.75, "Long Date", -1, "date"},
      {45413.75, "Long Time", -1, "date"},
      {45413.75, "Medium Time", -1, "date"},
      {45413.75, "Short Time", -1, "date"},
      {45413.75, "General Date", -1, "date"},
      {DateValue{45413}, "", -1, "date"},
      {45413.75, "dd mmm yyyy", -1, "date"},
      {45413.75, "mmmm yyyy", -1, "date"},
      {45413.75, "d/m/yy h:nn", -1, "date"},
      {45413.75, "ddddd", -1, "date"},
      {DateValue{2}, "Short Date", -1, "text"},   // 1900-01-01: readers count days apart before March 1900
      {DateValue{60}, "Short Date", -1, "text"},  // 1900-02-28
      {DateValue{61}, "Short Date", -1, "date"},  // 1900-03-01: every reader agrees from here on
      {DateValue{0.75}, "Short Time", -1, "date"},
      {DateValue{50000.5}, "General Date", -1, "date"},  // after 2038
      // No date in the workbook's calendar, or no such format: the printed text.
      {DateValue{0.75}, "General Date", -1, "text"},
      {DateValue{-36521.5}, "Short Date", -1, "text"},
      {DateValue{1}, "Long Date", -1, "text"},
      {45413.0, "yyyy \"day\" y", -1, "text"},
      {45413.0, "\"Q\"q yyyy", -1, "text"},
      {std::string("Bolt"), ">", -1, "text"},
  };
}

// Each case in a detail band of its own.
pages::Pages formatsReport() {
  pages::Pages report;
  report.reportName = "Formats";
  for (const FormatCase& c : formatCases())
    report.bands.push_back({pages::SectionKind::Detail, -1, 0, {shown(c.value, c.format, c.places)}});
  return report;
}

}  // namespace

// Each control in a row of its own, read back by xlrd and shown through the
// cell's number format by the checker: the text must be the page's.
TEST(ReportWorkbook, ShowsEveryFormatAsThePagePrintsIt) {
  const auto cases = formatCases();
  const pages::Pages report = formatsReport();
  TempDir dir;
  const std::string path = dir.file("formats.xls");
  exporting::writeReportWorkbook(report, path);
  json book = readWorkbook(path);
  EXPECT_TRUE(book["errors"].empty()) << book["errors"].dump(1);
  const json& rows = book["sheets_xlrd"][0]["rows"];
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const json& cell = rows[std::to_string(i + 1)][0];
    const std::string printed = engine::formatValue(cases[i].value, cases[i].format, cases[i].places);
    EXPECT_EQ(cell["t"], cases[i].type) << cases[i].format << " " << printed;
    EXPECT_EQ(cell["shown"], printed) << cases[i].format << " as " << cell.value("fmt", "text");
  }
}

// The .xlsx of a report holds what its .xls holds: per cell the same type,
// value, number format and weight (openpyxl against xlrd), and LibreOffice
// shows both alike.
TEST(XlsxWorkbook, HoldsTheCellsOfTheXlsWorkbook) {
  TempDir dir;
  const std::vector<std::pair<std::string, pages::Pages>> reports = {
      {"sales", salesReport(sampleSales(150))}, {"formats", formatsReport()}};
  // Filled in pairs, .xls and then .xlsx, which the comparison of the CSV files at the end depends
  // on.
  std::vector<std::string> forOffice;
  for (const auto& [stem, report] : reports) {
    // LibreOffice names its output after the input's stem, and all output goes to one folder, so
    // the stems must differ: sales.xls and sales.xlsx would both become sales.csv.
    const std::string xls = dir.file(stem + "-xls.xls"), xlsx = dir.file(stem + "-xlsx.xlsx");
    exporting::writeReportWorkbook(report, xls);
    exporting::pagesWriterFor("XLSX")(report, xlsx);
    forOffice.push_back(xls);
    forOffice.push_back(xlsx);
    // A copy and not a reference, because the book it is taken from is a temporary that ends with
    // this statement.
    const json old = readWorkbook(xls)["sheets_xlrd"];
    const json book = runChecker("xlsx_check.py", xlsx);
    ASSERT_TRUE(book["errors"].empty()) << book["errors"].dump();
    const json& sheets = book["sheets"];
    // Compared with an empty list instead of asking empty(), so that a failure prints the
    // differences.
    EXPECT_EQ(workbookDifferences(old, sheets), std::vector<std::string>{}) << stem;
    // Columns as wide as their controls, in the units of each format.
    for (const auto& [c, width] : old[0]["widths"].items())
      EXPECT_NEAR(sheets[0]["widths"][c].get<double>(), width.get<double>() / 256, 1.0) << stem << " column " << c;
  }
  // Results keep the order of the input, so i and i + 1 are one report in both formats.
  const auto csvs = convertAllWithLibreOffice(forOffice, "csv", dir.path(), ".csv");
  for (std::size_t i = 0; i < csvs.size(); i += 2) {
    ASSERT_FALSE(csvs[i].empty() || csvs[i + 1].empty()) << "LibreOffice converted " << forOffice[i];
    EXPECT_EQ(readFile(csvs[i + 1]), readFile(csvs[i])) << forOffice[i + 1];
  }
}

TEST(ExcelFormat, TranslatesNamedAndCustomFormats) {
  using exporting::excelDateFormat;
  using exporting::excelNumberFormat;
  // Pairs of the page's pattern and the workbook's. Named formats go in through namedPattern, so a
  // change to the engine's patterns shows up here. The sections of Yes/No are for positive,
  // negative and zero, which is why -1 also reads Yes.
  const std::pair<std::string, std::string> numbers[] = {
      {engine::namedPattern("Currency"), "$#,##0.00;($#,##0.00)"},
      {engine::namedPattern("Euro"), "#,##0.00 \"\u20AC\""},
      {"#,##0.00;(#,##0.00);\"-\"", "#,##0.00;(#,##0.00);-"},
      {"0.0\" kg\"", "0.0 \"kg\""},
      {engine::namedPattern("Yes/No"), "\"Yes\";\"Yes\";\"No\""},
      {"0;;\"zero\"", "0;-0;\"zero\""},       // an empty negative section is the first with a sign
      {"0.00;(0.00);;\"n/a\"", "0.00;(0.00);0.00"},  // a Null's section is text in the workbook
      {"\\#0", "\"#\"0"},
      {"0.0E-0", "0.0E-0"},
      {"0,", "#,##0"},  // the page groups thousands; the workbook would divide by a thousand
  };
  // The ? equals no expected text, so a pattern without a translation fails its own comparison and
  // the loop goes on.
  for (const auto& [pattern, want] : numbers) EXPECT_EQ(excelNumberFormat(pattern).value_or("?"), want) << pattern;
  EXPECT_FALSE(excelNumberFormat("0%%"));

  // The page's patterns write minutes as n and months as m, while the workbook uses m for both and
  // reads it as minutes only beside hours or seconds. So nn may become mm after hh or before ss.
  const std::pair<std::string, std::string> dates[] = {
      {engine::namedPattern("Short Date"), "m/d/yyyy"},
      {engine::namedPattern("Long Time"), "h:mm:ss AM/PM"},
      {"dd.mm.yyyy hh:nn", "dd.mm.yyyy hh:mm"},
      {"yyyy\"年\"m\"月\"", "yyyy\"年\"m\"月\""},
      {"nn:ss", "mm:ss"},
  };
  for (const auto& [pattern, want] : dates) EXPECT_EQ(excelDateFormat(pattern).value_or(exporting::ExcelDateFormat{"?"}).format, want) << pattern;
  // A format that shows no day can hold a bare time: formatCases expects 0.75 to stay a date cell
  // under Short Time but not under General Date.
  EXPECT_FALSE(excelDateFormat(engine::namedPattern("Short Time")).value().showsDay);
  // The workbook reads these m as the other unit, and has no day of the year.
  for (const char* none : {"m:ss", "nn", "y", "ww"}) EXPECT_FALSE(excelDateFormat(none)) << none;
}

// A band of two lines gives two rows, each value under its heading.
TEST(ReportWorkbook, EachLineOfABandIsARowUnderTheHeadings) {
  using namespace pages;
  auto at = [](BandControl c, int left, int top, int width) {
    c.left = left, c.top = top, c.width = width, c.height = 280;
    return c;
  };
  auto label = [&](std::string caption, int left, int top, int width) {
    BandControl c;
    c.isLabel = true;
    c.name = "lbl" + caption;
    c.formatted = std::move(caption);
    return at(std::move(c), left, top, width);
  };
  Pages report;
  report.reportName = "Two lines";
  report.bands.push_back({SectionKind::PageHeader, -1, 0,
                          {label("Customer", 0, 60, 3000), label("Price", 3100, 60, 1000),
                           label("Amount", 4200, 60, 1600)}});
  report.bands.push_back({SectionKind::Detail, -1, 0,
                          {at(shown(std::string("Ödön"), ""), 0, 0, 3000), at(shown(2.5, "Standard"), 3100, 0, 1000),
                           at(shown(10.0, "Currency"), 4200, 0, 1600)}});
  // The second line starts at 370, just where the first ends (90 + 280), so the two touch without
  // overlapping and must still give two rows.
  BandControl total = at(shown(10.0, "Currency"), 4200, 90, 1600), running = at(shown(25.0, "Currency"), 4200, 370, 1600);
  // The texts run from 1000 to 4000, over Customer for 2000 twips and over Price for 900. They
  // belong under Customer, and Price stays empty.
  report.bands.push_back({SectionKind::GroupFooter, 0, 0,
                          {at(shown(std::string("Total for North"), ""), 1000, 90, 3000), total,
                           label("Cumulative total", 1000, 370, 3000), running}});
  TempDir dir;
  const std::string path = dir.file("lines.xls");
  exporting::writeReportWorkbook(report, path);
  json book = readWorkbook(path);
  EXPECT_TRUE(book["errors"].empty()) << book["errors"].dump(1);
  const json& rows = book["sheets_xlrd"][0]["rows"];
  ASSERT_EQ(book["sheets_xlrd"][0]["nrows"], 4);
  EXPECT_EQ(rows["0"][2]["v"], "Amount");
  EXPECT_EQ(rows["2"][0]["v"], "Total for North");
  EXPECT_EQ(rows["2"][2]["shown"], "$10.00");
  EXPECT_EQ(rows["2"][1]["t"], "empty");
  EXPECT_EQ(rows["3"][0]["v"], "Cumulative total");
  EXPECT_EQ(rows["3"][2]["shown"], "$25.00");
}

// No rows, no detail band: the page header's labels still head the columns.
TEST(ReportWorkbook, AReportWithoutRowsKeepsItsHeadings) {
  using namespace pages;
  auto label = [](std::string caption, int left, int top, int width) {
    BandControl c;
    c.isLabel = true;
    c.formatted = std::move(caption);
    c.left = left, c.top = top, c.width = width, c.height = 280;
    return c;
  };
  Pages report;
  report.reportName = "Empty";
  report.bands.push_back({SectionKind::ReportHeader, -1, 0, {label("Nothing sold", 0, 0, 9000)}});
  // The page header has two lines: the one at top 0 is a lone text, and only the line at 400 may
  // become the headings.
  report.bands.push_back({SectionKind::PageHeader, -1, 0,
                          {label("Printed on a page of its own", 0, 0, 6000), label("Customer", 0, 400, 3000),
                           label("Amount", 4200, 400, 1600)}});
  // A total over no rows: the value is Null but the page prints $0.00, so the printed text must
  // reach the cell. It is set after shown, which fills in the engine's print of Null.
  BandControl sum = shown(std::monostate{}, "Currency");
  sum.left = 4200, sum.width = 1600, sum.top = 60, sum.height = 280;
  sum.formatted = "$0.00";
  report.bands.push_back({SectionKind::ReportFooter, -1, 0, {label("Grand total", 0, 60, 3000), sum}});
  TempDir dir;
  const std::string path = dir.file("empty.xls");
  exporting::writeReportWorkbook(report, path);
  json book = readWorkbook(path);
  EXPECT_TRUE(book["errors"].empty()) << book["errors"].dump(1);
  const json& sheet = book["sheets_xlrd"][0];
  // The report header and the lone text give no row of their own, so only the headings and the
  // grand total are left.
  ASSERT_EQ(sheet["nrows"], 2);
  EXPECT_EQ(sheet["rows"]["0"][0]["v"], "Customer");
  EXPECT_EQ(sheet["rows"]["0"][1]["v"], "Amount");
  EXPECT_EQ(sheet["rows"]["1"][0]["v"], "Grand total");
  EXPECT_EQ(sheet["rows"]["1"][1]["v"], "$0.00");
  EXPECT_EQ(sheet["widths"]["1"], 1600 * 256 / 105 + 1);
}

// A detail band of three lines, rendered by the tool with rows and without:
// labels Alpha and Beta over the first line's boxes, a note below across
// both (its middle under Beta) and a remark beside a label of its own. Each
// box keeps its column and the heading over it, whatever the data.
TEST(ReportWorkbook, HeadingsFollowTheDetailLinesWithRowsAndWithout) {
  const auto box = [](const std::string& field, int left, int top, int width) {
    return json{{"type", "textBox"}, {"name", "txt" + field}, {"left", left},           {"top", top},
                {"width", width},    {"height", 280},         {"controlSource", field}};
  };
  const auto label = [](const char* caption, int left, int top, int width) {
    return json{{"type", "label"}, {"name", std::string("lbl") + caption}, {"left", left}, {"top", top},
                {"width", width},  {"height", 280},                       {"caption", caption}};
  };
  // nlohmann::json turns a braced list of pairs that each start with a string into an object and
  // other lists into arrays, so controls becomes an array. The detail's lines start at 0, 300 and
  // 600, and boxes of 280 leave 20 between them.
  const json report = {
      {"name", "rptLines"},
      {"recordSource", "tblLines"},
      {"pageHeader", {{"height", 300}, {"controls", {label("Alpha", 0, 0, 2000), label("Beta", 2000, 0, 2000)}}}},
      {"detail",
       {{"height", 900},
        {"controls",
         {box("A", 0, 0, 2000), box("B", 2000, 0, 2000), box("Note", 0, 300, 4000), label("Remark", 0, 600, 1000),
          box("Remark", 1000, 600, 3000)}}}}};
  TempDir dir;
  const std::string db = dir.file("lines.sqlite"), definition = dir.file("lines.json");
  // The database object is a temporary that is gone before the tool opens the file. The stream
  // below is one too, and its destructor flushes and closes the definition.
  sqlite::Database(db, sqlite::OpenMode::Create)
      .exec("CREATE TABLE tblLines(A TEXT, B REAL, Note TEXT, Remark TEXT);"
            "INSERT INTO tblLines VALUES ('a1', 1.5, 'note 1', 'remark 1'), ('a2', 2.5, 'note 2', 'remark 2');");
  std::ofstream(definition) << report.dump();
  std::string out;
  // runProgram uses no shell and captures standard output only, so the command goes through sh,
  // where 2>&1 brings error messages into out for the failure texts. File names are quoted inside
  // args.
  const auto tool = [&out](const std::string& args) {
    return runProgram({"/bin/sh", "-c", std::string(QUORLIN_TOOL) + " " + args + " 2>&1"}, &out);
  };
  ASSERT_EQ(tool("report import '" + db + "' '" + definition + "'"), 0) << out;
  // Note has no label over or beside it alone and takes its control's name; Remark takes the label
  // to its left.
  const std::vector<std::string> headings = {"Alpha", "Beta", "txtNote", "Remark"};
  struct Case {
    const char *file, *where, *checker, *sheets;
    int rows;
  };
  // The condition 1 = 0 holds for no row, so those files have the heading row alone, against the
  // headings and two records otherwise.
  for (const Case& c : {Case{"rows.xls", "", "xls_check.py", "sheets_xlrd", 3},
                        Case{"rows.xlsx", "", "xlsx_check.py", "sheets", 3},
                        Case{"none.xls", " --where '1 = 0'", "xls_check.py", "sheets_xlrd", 1},
                        Case{"none.xlsx", " --where '1 = 0'", "xlsx_check.py", "sheets", 1}}) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.file(c.file);
    ASSERT_EQ(tool("report render '" + db + "' rptLines '" + path + "'" + c.where), 0) << out;
    const json book = runChecker(c.checker, path);
    EXPECT_TRUE(book["errors"].empty()) << book["errors"].dump(1);
    const json& sheet = book[c.sheets][0];
    EXPECT_EQ(sheet["nrows"], c.rows);
    // The whole heading row is collected, so an extra or a missing column fails as well.
    std::vector<std::string> got;
    for (const json& cell : sheet["rows"]["0"]) got.push_back(cell["v"].get<std::string>());
    EXPECT_EQ(got, headings);
    if (c.rows < 3) continue;
    const json& second = sheet["rows"]["2"];
    EXPECT_EQ(second[0]["v"], "a2");
    EXPECT_EQ(second[1]["v"], 2.5);
    EXPECT_EQ(second[2]["v"], "note 2");
    EXPECT_EQ(second[3]["v"], "remark 2");
  }
}

TEST(PagesWriter, IsChosenByFormatTextOrCode) {
  using exporting::pagesWriterFor;
  // Writers are compared by address. The long text and the short code must give the same one, and
  // the match is case-sensitive: RTF is known, rtf is not.
  EXPECT_EQ(pagesWriterFor("Rich Text Format (*.rtf)"), &exporting::writeRtf);
  EXPECT_EQ(pagesWriterFor("RTF"), &exporting::writeRtf);
  EXPECT_EQ(pagesWriterFor("Microsoft Excel (*.xls)"), &exporting::writeReportWorkbook);
  EXPECT_EQ(pagesWriterFor("XLS"), &exporting::writeReportWorkbook);
  EXPECT_EQ(pagesWriterFor("HTM"), &exporting::writeHtml);
  for (const char* other : {"rtf", "PDF", "SNP", "RAW", "Snapshot Format", ""}) EXPECT_EQ(pagesWriterFor(other), nullptr) << other;
}
