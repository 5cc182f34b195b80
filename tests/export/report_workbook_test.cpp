// The report as a workbook, read by xlrd and the record walker.
#include <gtest/gtest.h>

#include "engine/export/export.h"
#include "tests/export/readers.h"
#include "tests/export/report_fixture.h"
#include "tests/support/temp_dir.h"

using namespace quorlin;
using namespace quorlin::testing;
using nlohmann::json;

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
  EXPECT_EQ(first[1]["fmt"], "yyyy-mm-dd");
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
  const json& total = cells[std::to_string(2 + eastCount)];
  EXPECT_EQ(total[0]["v"], "Total");
  EXPECT_EQ(total[2]["v"], east);
  EXPECT_EQ(total[2]["fmt"], "#,##0.00");
  EXPECT_EQ(cells[std::to_string(3 + eastCount)][0]["v"], "North");
  const json& last = cells["159"];
  EXPECT_EQ(last[0]["v"], "Grand total");
  EXPECT_NEAR(last[2]["v"].get<double>(), grand, 1e-6);
}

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
       {control("Item", std::string("Bolt"), "Bolt", 0), control("Price", 2.5, "€2.50", 1500, "Currency"),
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
  EXPECT_EQ(row[1]["fmt"], "\"€\"#,##0.00");
  EXPECT_EQ(row[2]["fmt"], "0.00%");
  EXPECT_EQ(row[3]["t"], "bool");
  EXPECT_EQ(row[4]["t"], "date");
  EXPECT_EQ(row[4]["date"], json::parse("[2024,5,1,18,0,0]"));
  EXPECT_EQ(row[5]["t"], "empty");
}

// The workbook's calendar starts in 1900 and counts a 29th of February that
// never was: earlier dates keep the text the report printed.
TEST(ReportWorkbook, DatesAreShiftedIntoTheWorkbookCalendarOrKeepTheirPrintedText) {
  using namespace pages;
  struct Case {
    double serial;
    const char* printed;
    const char* type;  // what xlrd reads
    json want;         // the workbook serial, or the text
  } cases[] = {
      {2, "01.01.1900", "date", 1.0},
      {60, "28.02.1900", "date", 59.0},
      {61, "01.03.1900", "date", 61.0},
      {45413.75, "01.05.2024 18:00", "date", 45413.75},
      {0.75, "18:00", "date", 0.75},
      {1, "31.12.1899", "text", "31.12.1899"},
      {0, "", "text", "1899-12-30"},  // nothing printed: the ISO form
      {-36521.5, "", "text", "1800-01-01 12:00:00"},
  };
  Pages report;
  report.reportName = "Dates";
  for (const Case& c : cases) {
    BandControl when;
    when.name = "When";
    when.value = DateValue{c.serial};
    when.formatted = c.printed;
    when.width = 1400;
    report.bands.push_back({SectionKind::Detail, -1, 0, {when}});
  }
  TempDir dir;
  const std::string path = dir.file("dates.xls");
  exporting::writeReportWorkbook(report, path);
  json book = readWorkbook(path);
  EXPECT_TRUE(book["errors"].empty()) << book["errors"].dump(1);
  const json& rows = book["sheets_xlrd"][0]["rows"];
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const json& cell = rows[std::to_string(i + 1)][0];
    EXPECT_EQ(cell["t"], cases[i].type) << cases[i].serial;
    EXPECT_EQ(cell["v"], cases[i].want) << cases[i].serial;
  }
  EXPECT_EQ(rows["4"][0]["fmt"], "yyyy-mm-dd hh:mm:ss");
  EXPECT_EQ(rows["5"][0]["fmt"], "hh:mm:ss");
}

TEST(PagesWriter, IsChosenByFormatTextOrCode) {
  using exporting::pagesWriterFor;
  EXPECT_EQ(pagesWriterFor("Rich Text Format (*.rtf)"), &exporting::writeRtf);
  EXPECT_EQ(pagesWriterFor("RTF"), &exporting::writeRtf);
  EXPECT_EQ(pagesWriterFor("Microsoft Excel (*.xls)"), &exporting::writeReportWorkbook);
  EXPECT_EQ(pagesWriterFor("XLS"), &exporting::writeReportWorkbook);
  EXPECT_EQ(pagesWriterFor("HTM"), &exporting::writeHtml);
  for (const char* other : {"rtf", "PDF", "SNP", "RAW", "Snapshot Format", ""}) EXPECT_EQ(pagesWriterFor(other), nullptr) << other;
}
