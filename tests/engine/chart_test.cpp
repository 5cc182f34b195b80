// Chart controls: their labels read back from the PDF by pdftotext, their
// bars measured in the laid-out pages, linked charts per group, the SVG of
// the HTML, the snapshot's round trip and the refusals at import.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <nlohmann/json.hpp>

#include "engine/export/export.h"
#include "engine/layout/chart_items.h"
#include "engine/layout/layout.h"
#include "engine/render/render.h"
#include "engine/render/snapshot.h"
#include "engine/report/definition.h"
#include "tests/engine/fixtures.h"
#include "tests/support/statement_counter.h"

namespace quorlin::engine {
namespace {

using nlohmann::json;

// Names the chart after its type, such as chcolumn. At 4500 wide it leaves room for a second chart
// at left 5000 on the same page.
json chart(const std::string& type, const std::string& source, int left = 0) {
  return {{"type", "chart"}, {"name", "ch" + type}, {"chartType", type}, {"rowSource", source}, {"left", left},
          {"top", 0},        {"width", 4500},        {"height", 3000}};
}

// Wraps the controls in a report over tblTest, in a section 200 higher than the charts. The
// controls must form a JSON array; a single one is passed through json::array, because braces
// around one value may be taken as that value itself.
json report(const json& controls, const std::string& section = "reportHeader") {
  return {{"name", "rptChart"}, {"recordSource", "tblTest"}, {section, {{"height", 3200}, {"controls", controls}}}};
}

// Charts are built as JSON definitions and checked at three levels: shapes and sizes in the
// laid-out pages, text and markup in the written files, and the messages of the import tool. Each
// test has its own database, with data but no stored report.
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
    // Gives one row per region: North 120, South's 40, West 60.5. The tests expect the groups in
    // that order. The temporary connection closes at the end of the statement, before a test opens
    // its own.
    sqlite::Database(db_, sqlite::OpenMode::ReadWrite)
        .exec("CREATE VIEW qryRegions AS SELECT Region, SUM(Amount) AS Total FROM tblTest GROUP BY Region");
  }

  // Reads the record source unfiltered and lays the report out. Charts fetch their own row source
  // during layout, so the options point at the database, which has to stay open until layoutReport
  // returns; the finished pages outlive it.
  pages::Pages lay(const json& def) {
    RequesterDatabase db(db_);
    LayoutOptions options;
    options.database = &db;
    return layoutReport(parseDefinition(def), db.selectRows(def["recordSource"], ""), options);
  }

  // The filled boxes of the first series' colour on a page: the bars.
  static std::vector<pages::Rect> bars(const pages::Page& page) {
    // Narrow boxes in the same colour are passed over, so that they are not taken for bars. The
    // result keeps the order of the page's items, and callers rely on it when they index the bars
    // by region.
    std::vector<pages::Rect> out;
    for (const auto& item : page.items)
      if (const auto* b = std::get_if<pages::BoxItem>(&item);
          b && b->fill == pages::Color{0x2f, 0x5d, 0x9e} && b->rect.width > 100)
        out.push_back(b->rect);
    return out;
  }

  quorlin::testing::TempDir dir_;
  // A path, not a connection: each layout opens the file for itself, and so does the import tool
  // in its own process.
  std::string db_;
};

TEST_F(ChartTest, ColumnAndPieLabelsInThePdfAndBarsInProportion) {
  json column = chart("column", "qryRegions");
  column["format"] = "Fixed";
  // One decimal place turns the totals into 120.0 and 40.0, the labels looked for in the PDF.
  column["decimalPlaces"] = 1;
  const pages::Pages p =
      lay(report({column, chart("pie", "SELECT Name, Amount FROM tblTest WHERE Amount > 35", 5000)}));

  // Column bars: North 120, South's 40, West 60.5, from one baseline.
  const auto b = bars(p.pages.at(0));
  ASSERT_GE(b.size(), 3u);
  // y grows down the page, so y + height is the foot of a bar.
  EXPECT_EQ(b[0].y + b[0].height, b[1].y + b[1].height);
  // Heights in proportion to the values, 40/120 = 0.33 and 60.5/120 = 0.50, need an axis that
  // starts at zero. The tolerance leaves room for rounding.
  EXPECT_NEAR(double(b[1].height) / b[0].height, 40.0 / 120, 0.01);
  EXPECT_NEAR(double(b[2].height) / b[0].height, 60.5 / 120, 0.01);
  EXPECT_LT(b[0].x, b[1].x);
  // The pie: one wedge per positive value, the largest (Bob's 80 of 180.5)
  // spanning its share of the turn.
  std::vector<const pages::PathItem*> wedges;
  for (const auto& item : p.pages[0].items)
    if (const auto* w = std::get_if<pages::PathItem>(&item)) wedges.push_back(w);
  ASSERT_EQ(wedges.size(), 3u);  // Ann 40, Bob 80, Eve 60.5
  // A wedge is its centre and the points along its arc, so n steps of arc make n + 2 points. Bob's
  // share is 80/180.5 = 0.44; the tolerance is wider here because a wedge has a whole number of
  // steps.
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
  // The first column labels the rows and each further column is a series named after it. Of the
  // labels checked below, 121 is Eve's 60.5 doubled and 160 is Bob's 80 doubled, values that only
  // the second series holds.
  const std::string twoSeries = "SELECT Name, Amount, Amount * 2 AS Doubled FROM tblTest ORDER BY ID";
  const pages::Pages p = lay(report({chart("bar", twoSeries), chart("line", twoSeries, 5000)}));
  const std::string pdf = dir_.file("series.pdf");
  render::writePdf(p, pdf);
  const std::string text = quorlin::testing::pdfText(pdf);
  for (const char* s : {"Amount", "Doubled", "Ann", "Eve", "121", "160"})
    EXPECT_NE(text.find(s), std::string::npos) << s << " in\n" << text;
  int lines = 0;
  // An open path of five points is a line through the five rows, so there is one for each series.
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
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(page.find("<svg"), std::string::npos);
  EXPECT_NE(page.find("<polygon points=\""), std::string::npos);
  EXPECT_NE(page.find("<polyline points=\""), std::string::npos);
  EXPECT_NE(page.find("South&#39;s"), std::string::npos) << "a label as text, not a picture";

  const std::string bytes = render::encodeSnapshot(p);
  const pages::Pages back = render::decodeSnapshot(bytes);
  // Equal bytes show that decoding loses nothing that was encoded. Something never encoded would
  // slip through, so the paths are counted in the decoded pages as well.
  EXPECT_EQ(render::encodeSnapshot(back), bytes);
  std::size_t paths = 0;
  for (const auto& item : back.pages.at(0).items) paths += std::holds_alternative<pages::PathItem>(item);
  EXPECT_EQ(paths, 4u);  // three wedges and one line
}

// Sixty category names in charts a third of a page wide: a label that
// would print over another is left out, none reaches outside the chart's
// box (where it would lie over the band's other controls), and the words
// pdftotext reads back never overlap.
TEST_F(ChartTest, CrowdedLabelsNeverOverlapAndStayInTheirBox) {
  sqlite::Database(db_, sqlite::OpenMode::ReadWrite)
      .exec("CREATE TABLE tblMany (Name TEXT, Amount REAL);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60)"
            " INSERT INTO tblMany SELECT printf('Category %02d', i), i * 1000.25 FROM n");
  const std::string many = "SELECT Name, Amount, Amount / 2 AS Half FROM tblMany";
  json def = report({chart("column", many), chart("bar", many, 5000)});
  const pages::Pages p = lay(def);
  const auto& items = p.pages.at(0).items;
  std::vector<pages::Rect> boxes;  // the charts' own boxes, where each begins
  for (const auto& item : items)
    if (const auto* b = std::get_if<pages::BoxItem>(&item); b && b->rect.width == 4500 && b->rect.height == 3000)
      boxes.push_back(b->rect);
  ASSERT_EQ(boxes.size(), 2u);
  std::size_t texts = 0;
  for (const auto& item : items)
    if (const auto* t = std::get_if<pages::TextItem>(&item)) {
      ++texts;
      EXPECT_TRUE(std::any_of(boxes.begin(), boxes.end(), [&](const pages::Rect& b) {
        return t->rect.y >= b.y && t->rect.y + t->rect.height <= b.y + b.height;
      })) << t->text << " at " << t->rect.y;
    }
  EXPECT_GT(texts, 20u) << "every few categories are still named";

  const std::string pdf = dir_.file("crowded.pdf");
  render::writePdf(p, pdf);
  const std::string xml = quorlin::testing::run("pdftotext -bbox '" + pdf + "' - 2>/dev/null");
  struct Word {
    double x0, y0, x1, y1;
    std::string text;
  };
  std::vector<Word> words;
  const std::regex word(R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
  for (std::sregex_iterator it(xml.begin(), xml.end(), word), end; it != end; ++it)
    words.push_back({std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4]), (*it)[5]});
  ASSERT_GT(words.size(), 30u);
  // Glyph boxes of one line may touch; a quarter point of overlap is ink.
  constexpr double kInk = 0.25;
  for (std::size_t i = 0; i < words.size(); ++i)
    for (std::size_t j = i + 1; j < words.size(); ++j) {
      const Word &a = words[i], &b = words[j];
      const bool over = a.x0 + kInk < b.x1 && b.x0 + kInk < a.x1 && a.y0 + kInk < b.y1 && b.y0 + kInk < a.y1;
      EXPECT_FALSE(over) << "'" << a.text << "' at " << a.x0 << "," << a.y0 << " over '" << b.text << "' at " << b.x0
                         << "," << b.y0;
    }
}

// An infinite value (SQLite's 1e999) draws no bar and leaves the scale of
// the others as it was; rows past the chart's cap are not drawn, and a
// warning says so once.
TEST_F(ChartTest, InfiniteValuesAndRowsPastTheCapAreLeftOut) {
  sqlite::Database(db_, sqlite::OpenMode::ReadWrite)
      .exec("CREATE TABLE tblMany (Name TEXT, Amount REAL);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1100)"
            " INSERT INTO tblMany SELECT 'r' || i, i FROM n");
  std::vector<std::string> warnings;
  setWarningSink([&](const std::string& m) { warnings.push_back(m); });
  json capped = chart("column", "SELECT Name, Amount FROM tblMany", 5000);
  capped["name"] = "chCapped";
  const pages::Pages p = lay(report({chart("column", "SELECT Name, Amount FROM tblTest UNION ALL SELECT 'Inf', 1e999"),
                                     capped}));
  setWarningSink({});

  const auto b = bars(p.pages.at(0));  // the first chart's: Ann 40, Bob 80, Cid 30, Dee 10, Eve 60.5
  ASSERT_EQ(b.size(), 5u);
  EXPECT_GT(b[1].height, 1000);
  EXPECT_NEAR(double(b[0].height) / b[1].height, 0.5, 0.01);
  EXPECT_NEAR(double(b[4].height) / b[1].height, 60.5 / 80, 0.01);

  int cappedLeft = 0;  // the second chart's box
  for (const auto& item : p.pages[0].items)
    if (const auto* box = std::get_if<pages::BoxItem>(&item);
        box && box->rect.width == 4500 && box->rect.height == 3000)
      cappedLeft = std::max(cappedLeft, box->rect.x);
  std::size_t cappedBars = 0;
  for (const auto& item : p.pages[0].items)
    if (const auto* box = std::get_if<pages::BoxItem>(&item);
        box && box->fill == pages::Color{0x2f, 0x5d, 0x9e} && box->rect.x >= cappedLeft)
      ++cappedBars;
  EXPECT_EQ(cappedBars, ChartItems::kMaxCategories);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("the chart 'chCapped' draws the first 1000 rows"), std::string::npos) << warnings[0];
}

// Import refuses a chart it cannot draw, naming its place in the document.
TEST_F(ChartTest, ImportRefusesBadChartsWithTheirPlace) {
  // Takes the chart by value, so good stays unchanged and calls can be nested to set two keys.
  auto with = [](json c, const char* key, const json& value) {
    c[key] = value;
    return c;
  };
  const json good = chart("column", "qryRegions");
  json linked = with(good, "linkChildFields", {"Region"});
  // The misspelling is deliberate: the child field exists in the row source, so the refusal must
  // come from the master field.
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
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the tool reads it.
    std::ofstream(file) << report(json::array({c.control})).dump();
    int status = 0;
    // Error output is merged into the captured text, so the message is found on either stream.
    const std::string out = quorlin::testing::run(std::string(QUORLIN_TOOL) + " report import '" + db_ + "' '" +
                                                  file + "' 2>&1", &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  // Opened after the last import. The database began without reports, so any name listed here
  // would come from a chart that was refused.
  RequesterDatabase db(db_);
  EXPECT_TRUE(db.reportNames().empty());
}

}  // namespace
}  // namespace quorlin::engine
