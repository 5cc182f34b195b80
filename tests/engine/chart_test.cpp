// Chart controls: their labels read back from the PDF by pdftotext, their
// bars measured in the laid-out pages, linked charts per group, the SVG of
// the HTML, the snapshot's round trip and the refusals at import.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "engine/export/export.h"
#include "engine/layout/layout.h"
#include "engine/render/render.h"
#include "engine/render/snapshot.h"
#include "engine/report/definition.h"
#include "tests/engine/fixtures.h"
#include "tests/support/statement_counter.h"

namespace quorlin::engine {
namespace {

using nlohmann::json;

json chart(const std::string& type, const std::string& source, int left = 0) {
  return {{"type", "chart"}, {"name", "ch" + type}, {"chartType", type}, {"rowSource", source}, {"left", left},
          {"top", 0},        {"width", 4500},        {"height", 3000}};
}

json report(const json& controls, const std::string& section = "reportHeader") {
  return {{"name", "rptChart"}, {"recordSource", "tblTest"}, {section, {{"height", 3200}, {"controls", controls}}}};
}

class ChartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.file("charts.sqlite");
    // Amounts per region: North 40 + 80, South's 30 + 10 (the quote shows
    // a master value is bound, not spliced), West 60.
    quorlin::testing::makeTestDatabase(
        db_, "('Ann', 'North', 40, '2024-01-02'), ('Bob', 'North', 80, '2024-01-03'),"
             " ('Cid', 'South''s', 30, '2024-01-04'), ('Dee', 'South''s', 10, '2024-01-05'),"
             " ('Eve', 'West', 60.5, '2024-01-06')");
    sqlite::Database(db_, sqlite::OpenMode::ReadWrite)
        .exec("CREATE VIEW qryRegions AS SELECT Region, SUM(Amount) AS Total FROM tblTest GROUP BY Region");
  }

  pages::Pages lay(const json& def) {
    RequesterDatabase db(db_);
    LayoutOptions options;
    options.database = &db;
    return layoutReport(parseDefinition(def), db.selectRows(def["recordSource"], ""), options);
  }

  // The filled boxes of the first series' colour on a page: the bars.
  static std::vector<pages::Rect> bars(const pages::Page& page) {
    std::vector<pages::Rect> out;
    for (const auto& item : page.items)
      if (const auto* b = std::get_if<pages::BoxItem>(&item);
          b && b->fill == pages::Color{0x2f, 0x5d, 0x9e} && b->rect.width > 100)
        out.push_back(b->rect);
    return out;
  }

  quorlin::testing::TempDir dir_;
  std::string db_;
};

TEST_F(ChartTest, ColumnAndPieLabelsInThePdfAndBarsInProportion) {
  json column = chart("column", "qryRegions");
  column["format"] = "Fixed";
  column["decimalPlaces"] = 1;
  const pages::Pages p =
      lay(report({column, chart("pie", "SELECT Name, Amount FROM tblTest WHERE Amount > 35", 5000)}));

  // Column bars: North 120, South's 40, West 60.5, from one baseline.
  const auto b = bars(p.pages.at(0));
  ASSERT_GE(b.size(), 3u);
  EXPECT_EQ(b[0].y + b[0].height, b[1].y + b[1].height);
  EXPECT_NEAR(double(b[1].height) / b[0].height, 40.0 / 120, 0.01);
  EXPECT_NEAR(double(b[2].height) / b[0].height, 60.5 / 120, 0.01);
  EXPECT_LT(b[0].x, b[1].x);
  // The pie: one wedge per positive value, the largest (Bob's 80 of 180.5)
  // spanning its share of the turn.
  std::vector<const pages::PathItem*> wedges;
  for (const auto& item : p.pages[0].items)
    if (const auto* w = std::get_if<pages::PathItem>(&item)) wedges.push_back(w);
  ASSERT_EQ(wedges.size(), 3u);  // Ann 40, Bob 80, Eve 60.5
  const double steps1 = double(wedges[1]->points.size() - 2), all = steps1 + wedges[0]->points.size() - 2 +
                                                                    wedges[2]->points.size() - 2;
  EXPECT_NEAR(steps1 / all, 80 / 180.5, 0.03);

  const std::string pdf = dir_.file("chart.pdf");
  render::writePdf(p, pdf);
  const std::string text = quorlin::testing::pdfText(pdf);
  for (const char* s : {"North", "South's", "West", "120.0", "40.0", "60.5", "Ann", "Bob", "Eve", "80"})
    EXPECT_NE(text.find(s), std::string::npos) << s << " in\n" << text;
  EXPECT_EQ(text.find("Cid"), std::string::npos) << "a row the pie's SELECT leaves out";
}

// Bars and lines draw every series of several, with a legend naming them.
TEST_F(ChartTest, BarAndLineChartsShowEverySeriesWithALegend) {
  const std::string twoSeries = "SELECT Name, Amount, Amount * 2 AS Doubled FROM tblTest ORDER BY ID";
  const pages::Pages p = lay(report({chart("bar", twoSeries), chart("line", twoSeries, 5000)}));
  const std::string pdf = dir_.file("series.pdf");
  render::writePdf(p, pdf);
  const std::string text = quorlin::testing::pdfText(pdf);
  for (const char* s : {"Amount", "Doubled", "Ann", "Eve", "121", "160"})
    EXPECT_NE(text.find(s), std::string::npos) << s << " in\n" << text;
  int lines = 0;
  for (const auto& item : p.pages[0].items)
    if (const auto* l = std::get_if<pages::PathItem>(&item)) lines += !l->closed && l->points.size() == 5;
  EXPECT_EQ(lines, 2);
}

// A chart in each group's footer linked to it shows that group's rows only,
// the master value bound as a parameter (a quote in it changes nothing). Its
// rows are read once per group for the whole request (the page count and
// every write), and an unlinked chart on every page once.
TEST_F(ChartTest, LinkedChartPerGroupReadsItsGroupsRowsOnce) {
  json c = chart("column", "SELECT Name, Amount AS LinkedAmount, Region FROM tblTest");
  c["linkMasterFields"] = {"Region"};
  c["linkChildFields"] = {"Region"};
  json perPage = chart("pie", "SELECT Region, Total AS PageTotal FROM qryRegions");
  perPage["top"] = 100;
  perPage["height"] = 1400;
  json def = {{"name", "rptGroups"},
              {"recordSource", "tblTest"},
              {"pageFooter", {{"height", 1600}, {"controls", json::array({perPage})}}},
              {"grouping",
               {{{"field", "Region"},
                 {"header", {{"height", 400}, {"forceNewPage", "before"}, {"controls", json::array({
                   {{"type", "textBox"}, {"controlSource", "=\"Group \" & [Region]"}, {"left", 0}, {"top", 0},
                    {"width", 4000}, {"height", 300}}})}}},
                 {"footer", {{"height", 3200}, {"controls", json::array({c})}}}}}}};
  const ReportDefinition d = parseDefinition(def);
  const quorlin::testing::StatementCounter counter({"LinkedAmount", "PageTotal"});
  auto linked = [&] { return counter.count("LinkedAmount"); };
  auto unlinked = [&] { return counter.count("PageTotal"); };
  RequesterDatabase db(db_);
  const RowSet rows = db.selectRows("tblTest", "");
  LayoutOptions options;
  options.database = &db;
  PreparedReport report(d, rows, options);
  // Preparing (the page count included) runs each row source once as a
  // check that reads no row.
  ASSERT_EQ(linked(), 1);
  ASSERT_EQ(unlinked(), 1);
  const std::string pdf = dir_.file("groups.pdf");
  report.write(*render::pdfSink(pdf));
  EXPECT_EQ(linked() - 1, 3) << "one query per group";
  EXPECT_EQ(unlinked() - 1, 1) << "one query for all pages";
  pages::CollectingSink again;
  report.write(again);
  EXPECT_EQ(linked() - 1, 3) << "a second write reads nothing again";
  EXPECT_EQ(unlinked() - 1, 1);

  ASSERT_EQ(quorlin::testing::pdfPages(pdf), 3);
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> expected = {
      {{"Group North", "Ann", "Bob", "40", "80"}, {"Cid", "Dee", "Eve"}},
      {{"Group South's", "Cid", "Dee", "30", "10"}, {"Ann", "Bob", "Eve"}},
      {{"Group West", "Eve", "60.5"}, {"Ann", "Bob", "Cid", "Dee"}}};
  for (int page = 1; page <= 3; ++page) {
    const std::string text = quorlin::testing::pdfPageText(pdf, page);
    for (const auto& s : expected[page - 1].first) EXPECT_NE(text.find(s), std::string::npos) << page << text;
    for (const auto& s : expected[page - 1].second) EXPECT_EQ(text.find(s), std::string::npos) << page << text;
    // The link column picks rows and is no series of its own.
    EXPECT_EQ(text.find("Region"), std::string::npos) << text;
    // The page footer's pie of every region, on every page.
    EXPECT_NE(text.find("120"), std::string::npos) << text;
  }
}

TEST_F(ChartTest, HtmlCarriesTheChartAsSvgAndTheSnapshotKeepsIt) {
  const pages::Pages p = lay(report({chart("pie", "qryRegions"), chart("line", "qryRegions", 5000)}));
  const std::string html = dir_.file("chart.html");
  exporting::writeHtml(p, html);
  std::ifstream in(html);
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(page.find("<svg"), std::string::npos);
  EXPECT_NE(page.find("<polygon points=\""), std::string::npos);
  EXPECT_NE(page.find("<polyline points=\""), std::string::npos);
  EXPECT_NE(page.find("South&#39;s"), std::string::npos) << "a label as text, not a picture";

  const std::string bytes = render::encodeSnapshot(p);
  const pages::Pages back = render::decodeSnapshot(bytes);
  EXPECT_EQ(render::encodeSnapshot(back), bytes);
  std::size_t paths = 0;
  for (const auto& item : back.pages.at(0).items) paths += std::holds_alternative<pages::PathItem>(item);
  EXPECT_EQ(paths, 4u);  // three wedges and one line
}

// Import refuses a chart it cannot draw, naming its place in the document.
TEST_F(ChartTest, ImportRefusesBadChartsWithTheirPlace) {
  auto with = [](json c, const char* key, const json& value) {
    c[key] = value;
    return c;
  };
  const json good = chart("column", "qryRegions");
  json linked = with(good, "linkChildFields", {"Region"});
  linked["linkMasterFields"] = {"Regoin"};
  const struct {
    const char* what;
    json control;
    std::string message;
  } cases[] = {
      {"chart type", with(good, "chartType", "donut"), "reportHeader.controls[0].chartType must be one of"},
      {"no row source", with(good, "rowSource", " "), "reportHeader.controls[0].rowSource is missing"},
      {"no such query", with(good, "rowSource", "qryNone"),
       "reportHeader.controls[0].rowSource cannot be read: The table or query 'qryNone' does not exist"},
      {"bad SQL", with(good, "rowSource", "SELECT Nme, Amount FROM tblTest"),
       "reportHeader.controls[0].rowSource cannot be read"},
      {"two statements", with(good, "rowSource", "SELECT 1, 2; DELETE FROM tblTest"),
       "reportHeader.controls[0].rowSource cannot be read"},
      {"one column", with(good, "rowSource", "SELECT Region FROM tblTest"), "rowSource gives 1 column(s)"},
      {"missing child field", with(with(good, "linkChildFields", {"Area"}), "linkMasterFields", {"Region"}),
       "reportHeader.controls[0].linkChildFields[0] names 'Area', which is not a column of its rowSource"},
      {"missing master field", linked, "reportHeader.controls[0].linkMasterFields[0] refers to [Regoin]"},
      {"unpaired link", with(good, "linkChildFields", {"Region"}),
       "reportHeader.controls[0].linkMasterFields must name as many fields as linkChildFields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir_.file("bad.json");
    std::ofstream(file) << report(json::array({c.control})).dump();
    int status = 0;
    const std::string out = quorlin::testing::run(std::string(QUORLIN_TOOL) + " report import '" + db_ + "' '" +
                                                  file + "' 2>&1", &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  RequesterDatabase db(db_);
  EXPECT_TRUE(db.reportNames().empty());
}

}  // namespace
}  // namespace quorlin::engine
