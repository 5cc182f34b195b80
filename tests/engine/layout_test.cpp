// Layout checked where it matters: on real PDFs read back with pdftotext and
// pdfinfo, and on the pages of snapshots.
#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

#include "decimal/decimal.h"
#include "engine/app/application.h"
#include "engine/export/export.h"
#include "engine/layout/layout.h"
#include "engine/render/render.h"
#include "engine/render/snapshot.h"
#include "engine/report/definition.h"
#include "engine/text/text.h"
#include "tests/engine/fixtures.h"

namespace quorlin::engine {
namespace {

using nlohmann::json;
using quorlin::testing::count;
using quorlin::testing::pdfPages;
using quorlin::testing::pdfPageText;
using quorlin::testing::pdfText;

// Builds report definitions as JSON over small SQLite tables, lays them out and checks the outcome
// twice: in the page model, and in the PDF, HTML, RTF, PNG or snapshot written from it. A test
// first fills the database, then adjusts the definition, then calls lay() for the pages and often
// pdf() for a file that outside tools read back. The database and the output files live in the
// fixture's temporary directory. Positions and sizes are in twips, 1440 to the inch and 20 to the
// point.
json text(const std::string& name, int left, int width, const std::string& source, json extra = json::object()) {
  json c = {{"type", "textBox"}, {"name", name}, {"left", left}, {"top", 0}, {"width", width}, {"height", 280},
            {"controlSource", source}};
  // Keys in extra replace the defaults above or add to them, so a test can move a box with "top"
  // or change its "height" without a helper of its own.
  c.update(extra);
  return c;
}
json label(const std::string& caption, int left, int width) {
  return {{"type", "label"}, {"left", left}, {"top", 0}, {"width", width}, {"height", 280}, {"caption", caption}};
}

// A report over tblOrders with page header, page numbers and a grand total;
// tests add groups and change sections.
json baseReport() {
  // The numbers fit A4: 11906 twips wide less two margins of 1134 leaves 9638, which is where the
  // page number box ends (4000 + 5638). Tests address detail controls by index, Customer as 0 and
  // Amount as 1, so new controls go at the end.
  return {
      {"name", "rptOrders"},
      {"recordSource", "tblOrders"},
      {"paper", {{"size", "A4"}}},
      {"margins", {{"left", 1134}, {"top", 1134}, {"right", 1134}, {"bottom", 1134}}},
      {"pageHeader", {{"height", 300}, {"controls", {label("HEADING-Customer", 0, 3000), label("HEADING-Amount", 6000, 2000)}}}},
      {"detail", {{"height", 300}, {"controls", {text("Customer", 0, 3000, "Customer"),
                                                 text("Amount", 6000, 2000, "Amount", {{"format", "Fixed"}})}}}},
      {"reportFooter", {{"height", 300}, {"controls", {label("Grand total", 0, 3000),
                                                       text("txtGrand", 6000, 2000, "=Sum([Amount])", {{"format", "Fixed"}})}}}},
      {"pageFooter", {{"height", 300}, {"controls", {text("txtPage", 4000, 5638, "=\"Page \" & [Page] & \" of \" & [Pages]",
                                                          {{"textAlign", "right"}})}}}},
  };
}

// Holds one temporary directory and the database path for a test. SetUp only chooses the path;
// makeOrders, makeRegions or makeDatabase has to create the tables before lay() opens the file.
class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = dir_.file("orders.sqlite"); }

  // rows: (Customer, Region, Amount) triples as SQL values.
  void makeOrders(const std::vector<std::tuple<std::string, std::string, double>>& rows) {
    // Note is in the table but is not filled here, so rows made this way have Null in it.
    std::string sql = "CREATE TABLE tblOrders (ID INTEGER PRIMARY KEY, Customer TEXT, Region TEXT, Amount REAL, Note TEXT);";
    // Names go into the SQL between single quotes as they are, so they must not contain one.
    // Seventeen significant digits are enough to bring a double back unchanged.
    for (const auto& [c, r, a] : rows)
      sql += "INSERT INTO tblOrders (Customer, Region, Amount) VALUES ('" + c + "', '" + r + "', " + decimal::general(a, 17) + ");";
    quorlin::testing::makeDatabase(db_, sql);
  }
  // Inserts South, North, East, which is not the sorted order, so a report that prints East first
  // has really sorted. Amounts are 10, 20, 30 and so on within a region, so three rows add up to
  // 60.
  void makeRegions(int perRegion) {
    std::vector<std::tuple<std::string, std::string, double>> rows;
    const char* regions[] = {"South", "North", "East"};
    for (const char* r : regions)
      for (int i = 1; i <= perRegion; ++i) rows.emplace_back(std::string(r) + "-Customer-" + std::to_string(i), r, i * 10.0);
    makeOrders(rows);
  }

  // Runs the path from definition to pages: parse, select the rows, lay out. A DefinitionError
  // from a bad definition passes through to the test, and the where condition goes to the row
  // selection, so layout only meets the rows that are left.
  pages::Pages lay(const json& def, const std::string& where = "") {
    RequesterDatabase db(db_);
    return layoutReport(parseDefinition(def), db.selectRows(def["recordSource"], where));
  }
  // The file name is the same for each call, so a later call overwrites the earlier PDF. Read the
  // text of one before writing the next.
  std::string pdf(const pages::Pages& p) {
    std::string path = dir_.file("out.pdf");
    render::writePdf(p, path);
    return path;
  }

  quorlin::testing::TempDir dir_;
  std::string db_;
};

// Both footer figures use the same Sum. txtSub starts again with each region, while txtRun carries
// on over the whole report because of runningSum, so regions of 60 give 60, 60, 60 and 60, 120,
// 180. No order is set, and the tests rely on the regions then coming out ascending.
json regionGroup() {
  return {{"field", "Region"},
          {"header", {{"height", 300}, {"controls", {text("txtRegion", 0, 4000, "=\"Region \" & [Region]")}}}},
          {"footer", {{"height", 300}, {"controls", {text("txtSubLabel", 0, 4000, "=\"Total \" & [Region]"),
                                                      text("txtSub", 6000, 2000, "=Sum([Amount])", {{"format", "Fixed"}}),
                                                      text("txtRun", 8000, 1600, "=Sum([Amount])", {{"runningSum", "overAll"}})}}}}};
}

TEST_F(LayoutTest, GroupsWithSubtotalsAndAGrandTotal) {
  makeRegions(3);  // each region: 10 + 20 + 30 = 60
  json def = baseReport();
  // The second level only sorts: it orders the rows but makes no groups.
  def["grouping"] = {regionGroup(), {{"field", "Amount"}, {"order", "descending"}}};
  // Sum in a detail control covers the row's region: 30 / 60 prints 50.00%. Over the whole report
  // it would be 30 / 180, and if the sorting level on Amount made groups, a row would be 100% of
  // its own.
  def["detail"]["controls"].push_back(text("txtShare", 4000, 1500, "=[Amount] / Sum([Amount])", {{"format", "Percent"}}));
  pages::Pages p = lay(def);
  const std::string path = pdf(p);
  // The checks below compare offsets in the text, with one page header and one footer expected, so
  // they need a single page.
  ASSERT_EQ(pdfPages(path), 1);
  const std::string t = pdfText(path);
  // Sorted by region, each region's rows between its header and its footer.
  auto at = [&](const std::string& s) { return t.find(s); };
  ASSERT_NE(at("Region East"), std::string::npos) << t;
  EXPECT_LT(at("Region East"), at("East-Customer-3"));
  // The second level sorts Amount descending, so customer 3 with 30 comes before customer 1 with
  // 10.
  EXPECT_LT(at("East-Customer-3"), at("East-Customer-1"));
  EXPECT_LT(at("East-Customer-1"), at("Total East"));
  EXPECT_EQ(count(t, "50.00%"), 3u) << t;  // 30 of the region's 60
  EXPECT_LT(at("Total East"), at("Region North"));
  EXPECT_LT(at("Total North"), at("Region South"));
  EXPECT_LT(at("Total South"), at("Grand total"));
  // The three subtotals. The grand total 180.00 does not contain "60.00", and txtRun has no Fixed
  // format, so neither adds to the count.
  EXPECT_EQ(count(t, "60.00"), 3u) << t;
  EXPECT_NE(t.find("180.00"), std::string::npos);
  EXPECT_EQ(count(t, "HEADING-Customer"), 1u);
  // The band records carry the values the spreadsheet writer needs.
  std::vector<double> subtotals, running;
  for (const auto& b : p.bands)
    if (b.section == pages::SectionKind::GroupFooter)
      for (const auto& c : b.controls) {
        // std::get<double> throws if the record holds anything but a number, so this also checks
        // that the value stays typed and is not just formatted text.
        if (c.name == "txtSub") subtotals.push_back(std::get<double>(c.value));
        if (c.name == "txtRun") running.push_back(std::get<double>(c.value));
      }
  EXPECT_EQ(subtotals, (std::vector<double>{60, 60, 60}));
  EXPECT_EQ(running, (std::vector<double>{60, 120, 180}));
  // Bands are recorded in print order, so on a one-page report the page header comes first and the
  // page footer last.
  ASSERT_EQ(p.bands.front().section, pages::SectionKind::PageHeader);
  EXPECT_EQ(p.bands.front().controls.at(0).formatted, "HEADING-Customer");
  EXPECT_EQ(p.bands.back().section, pages::SectionKind::PageFooter);
}

TEST_F(LayoutTest, PageBreaksRepeatThePageHeaderAndCountPages) {
  makeRegions(40);  // 120 detail rows of 300 twips: several A4 pages
  json def = baseReport();
  def["grouping"] = {regionGroup()};
  // Without repeatSection a page that continues a region would open with plain detail rows, and
  // the check for "Region " on later pages would have nothing to find.
  def["grouping"][0]["header"]["repeatSection"] = true;
  pages::Pages p = lay(def);
  const std::string path = pdf(p);
  const int n = pdfPages(path);
  // A4 is 16838 twips high. Less margins, page header and page footer, 13970 remain. The 120 rows,
  // three group headers, three group footers and the report footer take 127 * 300 = 38100, which
  // needs three pages.
  ASSERT_GE(n, 3);
  EXPECT_EQ(n, static_cast<int>(p.pages.size()));
  int rows = 0;
  for (int i = 1; i <= n; ++i) {
    const std::string page = pdfPageText(path, i);
    EXPECT_EQ(count(page, "HEADING-Customer"), 1u) << "page " << i;
    EXPECT_NE(page.find("Page " + std::to_string(i) + " of " + std::to_string(n)), std::string::npos) << page;
    // The hyphen after "Customer" keeps the heading HEADING-Customer out of the count, so the sum
    // over the pages is the number of detail rows; a row lost or printed twice at a break would
    // change it.
    rows += static_cast<int>(count(page, "-Customer-"));
    // A page that continues a region starts with that region's header again.
    if (i > 1) {
      EXPECT_NE(page.find("Region "), std::string::npos) << "page " << i;
    }
  }
  EXPECT_EQ(rows, 120);
  // Nothing is drawn below the page footer's top or into the margins.
  for (const auto& page : p.pages)
    for (const auto& item : page.items)
      if (auto* t = std::get_if<pages::TextItem>(&item)) {
        // Rectangles are measured from the sheet's top edge, not from the margin, so 1134 is the
        // smallest y allowed.
        EXPECT_GE(t->rect.y, 1134);
        EXPECT_LE(t->rect.y + t->rect.height, page.heightTwips - 1134);
      }
}

TEST_F(LayoutTest, CanGrowTextWrapsOntoTheNextPage) {
  std::string note;
  // The text ends in a space after its last word, which the comparison of the joined lines at the
  // end of this test depends on.
  for (int i = 1; i <= 700; ++i) note += "word" + std::to_string(i) + " ";
  quorlin::testing::makeDatabase(db_,
      "CREATE TABLE tblOrders (ID INTEGER PRIMARY KEY, Customer TEXT, Region TEXT, Amount REAL, Note TEXT);"
      "INSERT INTO tblOrders (Customer, Amount, Note) VALUES ('First', 1, 'short'), ('Long', 2, '" + note + "'), ('Last', 3, 'end');");
  json def = baseReport();
  // Lets the detail band split between pages, which the long note needs as it is taller than one
  // page.
  def["detail"]["keepTogether"] = false;
  def["detail"]["controls"].push_back(text("Note", 3000, 3000, "Note", {{"canGrow", true}}));
  // Makes room for the note, which covers 3000 to 6000. Amount keeps its right edge at 8000 (6200
  // + 1800).
  def["detail"]["controls"][1]["left"] = 6200;
  def["detail"]["controls"][1]["width"] = 1800;
  pages::Pages p = lay(def);
  const std::string path = pdf(p);
  const int n = pdfPages(path);
  ASSERT_GE(n, 2);
  const std::string all = pdfText(path);
  // Finds a word that no further digit follows, so "word1" is not satisfied by "word10" or
  // "word100". A match at the very end of the text counts too.
  auto hasWord = [](const std::string& t, const std::string& w) {
    for (auto p = t.find(w); p != std::string::npos; p = t.find(w, p + 1))
      if (p + w.size() >= t.size() || !std::isdigit(static_cast<unsigned char>(t[p + w.size()]))) return true;
    return false;
  };
  for (int i : {1, 350, 699, 700}) EXPECT_TRUE(hasWord(all, "word" + std::to_string(i))) << i;
  // The note has to continue in order: its last word is missing from page 1 and stands on the last
  // page, together with the row that follows the note.
  EXPECT_EQ(pdfPageText(path, 1).find("word700"), std::string::npos);
  EXPECT_NE(pdfPageText(path, n).find("word700"), std::string::npos);
  EXPECT_NE(pdfPageText(path, n).find("Last"), std::string::npos);
  // Every line of the note is printed exactly once across the pages.
  std::size_t parts = 0;
  // A text split over pages gives one item per part. Each part keeps the full text in text and
  // only its own share in lines, which is why parts are recognised by comparing text with the
  // whole note.
  for (const auto& page : p.pages)
    for (const auto& item : page.items)
      if (auto* t = std::get_if<pages::TextItem>(&item); t && t->text == note) ++parts;
  EXPECT_GE(parts, 2u);
  std::size_t wanted = 0;
  // The band record is not split with the printing: the note appears there once, however many
  // pages it covers.
  for (const auto& b : p.bands)
    for (const auto& c : b.controls)
      if (c.name == "Note" && c.formatted == note) ++wanted;
  EXPECT_EQ(wanted, 1u);
  std::string joined;
  for (const auto& page : p.pages)
    for (const auto& item : page.items)
      if (auto* t = std::get_if<pages::TextItem>(&item); t && t->text == note)
        for (const auto& l : t->lines) joined += l + " ";
  // Lines come without the space they were broken at, so one space added after each restores the
  // note exactly. A line dropped or repeated at a page break would make the two differ.
  EXPECT_EQ(joined, note);
}

TEST_F(LayoutTest, KeepTogetherMovesBandsAndGroups) {
  // A region takes 22 bands of 300, header and footer included, which is 6600 twips. Of the 13970
  // a page offers, the report header takes 5500 and leaves 8470: enough for one region, too little
  // for the 13200 of two.
  makeRegions(20);
  json def = baseReport();
  json group = regionGroup();
  group["keepTogether"] = "wholeGroup";
  def["grouping"] = {group};
  // A tall report header leaves room for one region but not two.
  def["reportHeader"] = {{"height", 5500}, {"controls", {label("Title", 0, 3000)}}};
  pages::Pages p = lay(def);
  const std::string path = pdf(p);
  ASSERT_GE(pdfPages(path), 2);
  const std::string first = pdfPageText(path, 1), second = pdfPageText(path, 2);
  EXPECT_NE(first.find("Total East"), std::string::npos) << first;
  // Not even the header of the second region may stay behind on page 1; the group moves as a
  // whole.
  EXPECT_EQ(first.find("North"), std::string::npos) << first;
  EXPECT_NE(second.find("Region North"), std::string::npos);
  EXPECT_NE(second.find("Total North"), std::string::npos);

  // Without keep-together the second region starts on page 1.
  def["grouping"][0]["keepTogether"] = "no";
  const std::string loose = pdfPageText(pdf(lay(def)), 1);
  EXPECT_NE(loose.find("Region North"), std::string::npos);
}

// A group kept whole that is taller than a page cannot be kept together:
// it starts where it falls, right below the group before it, on every page
// count of the groups after it.
TEST_F(LayoutTest, AWholeGroupTallerThanAPageStartsWhereItFalls) {
  std::vector<std::tuple<std::string, std::string, double>> rows;
  for (int i = 1; i <= 3; ++i) rows.emplace_back("East-" + std::to_string(i), "East", i);
  // With its header and footer North needs 122 * 300 = 36600 twips, more than two pages of 13970,
  // so no page could hold it whole.
  for (int i = 1; i <= 120; ++i) rows.emplace_back("North-" + std::to_string(i), "North", i);
  for (int i = 1; i <= 3; ++i) rows.emplace_back("South-" + std::to_string(i), "South", i);
  makeOrders(rows);
  json def = baseReport();
  json group = regionGroup();
  group["keepTogether"] = "wholeGroup";
  def["grouping"] = {group};
  const pages::Pages p = lay(def);
  std::map<std::string, int> headerPage;
  // Notes the page index, counted from 0, on which each region's header stands. The headers do not
  // repeat here, so a region has one entry.
  for (const auto& b : p.bands)
    if (b.section == pages::SectionKind::GroupHeader) headerPage[b.controls.at(0).formatted] = b.page;
  EXPECT_EQ(headerPage["Region East"], 0);
  EXPECT_EQ(headerPage["Region North"], 0);
  // East and North together take 38100 twips, and two full pages hold 27940, so North ends on the
  // third page at the earliest, which has index 2.
  EXPECT_GE(headerPage["Region South"], 2);
}

TEST_F(LayoutTest, ForcedPageBreaksAndFilters) {
  makeRegions(2);
  json def = baseReport();
  json group = regionGroup();
  // Three regions give exactly three pages: the break before the first region must not leave an
  // empty page in front of it.
  group["header"]["forceNewPage"] = "before";
  def["grouping"] = {group};
  const std::string path = pdf(lay(def));
  ASSERT_EQ(pdfPages(path), 3);
  EXPECT_NE(pdfPageText(path, 2).find("Region North"), std::string::npos);
  EXPECT_NE(pdfPageText(path, 3).find("Page 3 of 3"), std::string::npos);
  // A where condition filters before grouping and totals.
  pages::Pages north = lay(def, "Region = 'North' AND Amount > 10");
  // Of North's rows, 10 and 20, only the second passes the condition. The forced break before this
  // single group must not add a page either.
  ASSERT_EQ(north.pages.size(), 1u);
  const std::string t = pdfText(pdf(north));
  EXPECT_EQ(count(t, "-Customer-"), 1u) << t;
  EXPECT_NE(t.find("20.00"), std::string::npos);
}

TEST_F(LayoutTest, GroupsOnPrefixesIntervalsAndMonths) {
  quorlin::testing::makeDatabase(db_,
      "CREATE TABLE tblOrders (ID INTEGER PRIMARY KEY, Customer TEXT, Region TEXT, Amount REAL, OrderDate TEXT);"
      "INSERT INTO tblOrders (Customer, Amount, OrderDate) VALUES ('apple', 5, '2026-01-05'), ('Avocado', 15, '2026-01-30'),"
      " ('banana', 25, '2026-02-01'), ('Blueberry', 35, '2026-03-15'), ('cherry', 45, '2026-03-16');");
  // Gives the level a header and a footer and returns the footers' row counts in print order, so
  // one list shows both how many groups there are and how the rows fall into them. The level is
  // taken by value because it is changed here.
  auto groupsOf = [&](json level) {
    json def = baseReport();
    level["header"] = {{"height", 300}, {"controls", {text("txtKey", 0, 4000, "=\"KEY \" & [Customer]")}}};
    level["footer"] = {{"height", 300}, {"controls", {text("txtN", 0, 2000, "=\"N=\" & Count(*)")}}};
    def["grouping"] = {level};
    std::vector<std::string> counts;
    // The temporary Pages lives through the loop because the range is bound to one of its members.
    for (const auto& b : lay(def).bands)
      if (b.section == pages::SectionKind::GroupFooter) counts.push_back(b.controls[0].formatted);
    return counts;
  };
  // The letter case does not matter: apple and Avocado share a group, as do banana and Blueberry,
  // and cherry stands alone.
  EXPECT_EQ(groupsOf({{"field", "Customer"}, {"groupOn", "prefix"}, {"groupInterval", 1}}),
            (std::vector<std::string>{"N=2", "N=2", "N=1"}));
  // Intervals of 20 start at 0: 5 and 15, then 25 and 35, then 45.
  EXPECT_EQ(groupsOf({{"field", "Amount"}, {"groupOn", "interval"}, {"groupInterval", 20}}),
            (std::vector<std::string>{"N=2", "N=2", "N=1"}));
  // OrderDate is a TEXT column, so the level has to read its values as dates. January has two
  // rows, February one and March two; by quarter the five fall together.
  EXPECT_EQ(groupsOf({{"field", "OrderDate"}, {"groupOn", "month"}}),
            (std::vector<std::string>{"N=2", "N=1", "N=2"}));
  EXPECT_EQ(groupsOf({{"field", "OrderDate"}, {"groupOn", "quarter"}}), (std::vector<std::string>{"N=5"}));
  // True is -1, so a descending Boolean level puts False first.
  EXPECT_EQ(groupsOf({{"expression", "=[Amount] > 20"}, {"order", "descending"}}),
            (std::vector<std::string>{"N=2", "N=3"}));
}

// Names in several scripts under headings of their first letter: each
// letter its own heading, in the PDF as in the band records.
TEST_F(LayoutTest, HeadingsOfFirstLettersInEveryScript) {
  makeOrders({{"Ödön", "", 1}, {"élan vital", "", 2}, {"Ярослав", "", 3}, {"Émile Électrique", "", 4},
              {"Алексей", "", 5}, {"Ångström", "", 6}, {"Владимир", "", 7}, {"Anders", "", 8}, {"Борис", "", 9},
              {"Edward", "", 10}});
  json def = baseReport();
  // UCase makes the heading a capital even when the first row of its group is lower case, as with
  // élan vital, which sorts before Émile Électrique.
  def["grouping"] = {{{"field", "Customer"}, {"groupOn", "prefix"}, {"groupInterval", 1},
                      {"header", {{"height", 300}, {"controls", {text("txtLetter", 0, 2000, "=UCase(Left([Customer], 1))")}}}}}};
  const pages::Pages p = lay(def);
  std::vector<std::string> shown;
  for (const auto& b : p.bands) {
    // Brackets mark the headings, so the list shows headings and names in one sequence and a name
    // under the wrong letter is caught.
    if (b.section == pages::SectionKind::GroupHeader) shown.push_back("[" + b.controls[0].formatted + "]");
    if (b.section == pages::SectionKind::Detail) shown.push_back(b.controls[0].formatted);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"[A]", "Anders", "[Å]", "Ångström", "[E]", "Edward", "[É]", "élan vital",
                                             "Émile Électrique", "[Ö]", "Ödön", "[А]", "Алексей", "[Б]", "Борис",
                                             "[В]", "Владимир", "[Я]", "Ярослав"}));
  // The PDF prints each heading on a line of its own.
  std::vector<std::string> lines;
  std::istringstream printed(pdfText(pdf(p)));
  for (std::string line; std::getline(printed, line);) {
    // pdftotext -layout indents with spaces. On a blank line find_first_not_of returns npos, which
    // erases the whole line; the next step then erases from npos + 1, which is 0, and that is fine
    // for an empty string.
    line.erase(0, line.find_first_not_of(' '));
    line.erase(line.find_last_not_of(' ') + 1);
    lines.push_back(line);
  }
  // Compares whole lines, so letters inside names do not count. The Latin A and the Cyrillic А
  // look alike but are different characters, and each must be found once.
  for (const char* heading : {"A", "Å", "E", "É", "Ö", "А", "Б", "В", "Я"})
    EXPECT_EQ(std::count(lines.begin(), lines.end(), heading), 1) << heading;
}

TEST_F(LayoutTest, SnapshotsKeepThePagesExactly) {
  makeRegions(30);
  json def = baseReport();
  def["grouping"] = {regionGroup()};
  def["detail"]["backColor"] = "#f2f2f2";
  pages::Pages p = lay(def);
  const std::string snp = dir_.file("r.snp");
  render::writeSnapshot(p, snp);
  pages::Pages back = render::readSnapshot(snp);
  // Comparing the encoded bytes covers everything the format stores, without an equality operator
  // for the page model.
  EXPECT_EQ(render::encodeSnapshot(back), render::encodeSnapshot(p));
  ASSERT_EQ(back.pages.size(), p.pages.size());
  EXPECT_EQ(back.bands.size(), p.bands.size());
  // The PDF of the snapshot reads like the PDF of the report.
  const std::string direct = dir_.file("direct.pdf"), again = dir_.file("again.pdf");
  render::writePdf(p, direct);
  render::writePdf(back, again);
  EXPECT_EQ(pdfText(direct), pdfText(again));
  // A PNG page has the paper's proportions at the asked resolution.
  const std::string png = dir_.file("p1.png");
  render::writePng(back, 0, png, 72);
  QImage image(QString::fromStdString(png));
  // At 72 dpi a pixel is a point, or 20 twips: A4's 11906 by 16838 twips become 595 by 842.
  EXPECT_EQ(image.width(), 595);
  EXPECT_EQ(image.height(), 842);
  // Page indexes count from 0, and one past the last page throws instead of writing an empty
  // picture.
  EXPECT_THROW(render::writePng(back, 99, png, 72), std::out_of_range);

  // Damage is detected, never read as pages.
  std::string bytes = render::encodeSnapshot(p);
  // One sample for each complaint: a file cut in half, a file with a foreign beginning, and one
  // whose four version bytes, at offset 8 with the low byte first, say 9. The explicit length 4 is
  // needed because the string would otherwise end at its first zero byte.
  const std::pair<std::string, const char*> bad[] = {
      {bytes.substr(0, bytes.size() / 2), "damaged"},
      {std::string("PK\x03\x04 not a snapshot at all, but long enough"), "not a Quorlin snapshot"},
      {bytes.substr(0, 8) + std::string("\x09\0\0\0", 4) + bytes.substr(12), "version 9"},
  };
  for (const auto& [data, message] : bad) {
    // Getting past the decode call means the bad data was accepted. Any exception other than
    // SnapshotError is not caught here and fails the test too.
    try {
      render::decodeSnapshot(data, "x.snp");
      ADD_FAILURE() << message;
    } catch (const render::SnapshotError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  std::string flipped = bytes;
  // Changes a single bit well behind the signature and the version, so both still look right and
  // the damage has to be noticed in the contents.
  flipped[40] = static_cast<char>(flipped[40] ^ 0x20);
  EXPECT_THROW(render::decodeSnapshot(flipped), render::SnapshotError);
}

TEST_F(LayoutTest, PdfsEmbedTheirFontsAndCarryText) {
  makeRegions(1);
  const std::string path = pdf(lay(baseReport()));
  const std::string fonts = quorlin::testing::run("pdffonts '" + path + "'");
  EXPECT_NE(fonts.find("LiberationSans"), std::string::npos) << fonts;
  EXPECT_EQ(fonts.find(" no  "), fonts.find(" no  yes"));  // every font: emb yes
  // Starts at -1 because run() leaves status alone when the command cannot be started, so the
  // check for 0 then fails.
  int status = -1;
  quorlin::testing::run("qpdf --check '" + path + "' >/dev/null 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(pdfText(path).find("South-Customer-1"), std::string::npos);
}

TEST_F(LayoutTest, BadFieldsAndFailingExpressions) {
  makeRegions(1);
  json def = baseReport();
  // The new control follows Customer and Amount, which makes it controls[2] in the expected
  // message.
  def["detail"]["controls"].push_back(text("txtBad", 3000, 1000, "=[Nope] * 2"));
  try {
    lay(def);
    FAIL();
  } catch (const DefinitionError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Report 'rptOrders': detail.controls[2].controlSource (the control 'txtBad') refers to [Nope], which is not "
              "a field of its record source 'tblOrders'.");
  }
  // Starts again from a fresh definition, since the bad control would keep the report from being
  // laid out at all.
  def = baseReport();
  // A failing expression, unlike an unknown field, does not stop the report: the box prints #Error
  // and the rest prints as usual.
  def["detail"]["controls"].push_back(text("txtDiv", 3000, 1000, "=[Amount] / 0"));
  // txtTwice refers to a control that comes after it in the list, so the order of the list must
  // not decide what can be evaluated. With an Amount of 10, txtDouble is 20 and txtTwice 21.
  def["detail"]["controls"].push_back(text("txtTwice", 4000, 1000, "=[txtDouble] + 1"));
  def["detail"]["controls"].push_back(text("txtDouble", 5000, 900, "=[Amount] * 2"));
  const std::string t = pdfText(pdf(lay(def)));
  EXPECT_NE(t.find("#Error"), std::string::npos) << t;
  EXPECT_NE(t.find("21"), std::string::npos) << t;  // a control refers to another by name
  // Definitions are checked when read.
  json broken = baseReport();
  // A misspelt property is an error; if it were ignored, the report would print without the
  // setting and nobody would be told.
  broken["detail"]["controls"][0]["canGorw"] = true;
  EXPECT_THROW(parseDefinition(broken), DefinitionError);
  broken = baseReport();
  broken["detail"]["controls"][0]["controlSource"] = "=Left([Customer]";
  EXPECT_THROW(parseDefinition(broken), DefinitionError);
  broken = baseReport();
  // Wider than the whole A4 sheet of 11906 twips, so the control cannot fit at any position.
  broken["detail"]["controls"][0]["width"] = 20000;
  EXPECT_THROW(parseDefinition(broken), DefinitionError);
  // Text that is not JSON has to end in a DefinitionError as well, so callers need to catch only
  // one type.
  EXPECT_THROW(parseDefinition(std::string("{not json")), DefinitionError);
  broken = baseReport();
  broken["detail"]["controls"][1]["format"] = "Currencyy";  // would print as the date pattern "Curre0c00"
  try {
    parseDefinition(broken);
    FAIL();
  } catch (const DefinitionError& e) {
    EXPECT_NE(std::string(e.what()).find("Report 'rptOrders': detail.controls[1].format \"Currencyy\" is neither"),
              std::string::npos) << e.what();
  }
}

// A number or date prints whole or as a box of "#", never as its first line
// (another figure): in the page model, the PDF's text and the HTML alike.
// Texts still wrap when they may grow and are cut when they may not.
TEST_F(LayoutTest, FiguresTooWideForTheirBoxFillItWithHash) {
  makeOrders({{"Ångström Grünewald Holdings", "North", 12286367.31}});
  const TextMetrics& m = metricsFor(pages::Font{});  // the report's default font
  // The narrowest box that holds s on one line: its width rounded up, plus the padding on both
  // sides. One twip less leaves ceil(width) - 1 inside, which is less than the text needs, so the
  // cases sit right on the border between Whole and Hash.
  auto exact = [&](const std::string& s) { return static_cast<int>(std::ceil(m.width(s))) + 2 * kTextPaddingX; };
  const std::string money = "$12,286,367.31", day = "Saturday, January 31, 2026", name = "Ångström Grünewald Holdings";
  // Whole prints the text on one line, Hash fills the box with "#", Wrapped spreads it over
  // several lines, and Cut keeps only a beginning of it.
  enum Shows { Whole, Hash, Wrapped, Cut };
  struct Case {
    const char* source;
    const char* format;
    std::string full;
    int width;
    bool canGrow;
    Shows shows;
  };
  // The cases come in pairs at the edge: the same figure at exact width prints whole and one twip
  // narrower turns to "#". The customer name has one width in both of its cases, so only canGrow
  // decides between wrapping and cutting.
  const Case cases[] = {
      {"Amount", "Currency", money, exact(money) - 1, false, Hash},
      {"Amount", "Currency", money, exact(money), false, Whole},
      {"Amount", "Currency", money, exact(money) - 1, true, Hash},  // growing does not wrap a figure
      {"=1000000000000000", "Currency", "$1,000,000,000,000,000.00", 1600, false, Hash},
      {"=[Amount]", "", "12286367.31", exact("12286367.31") - 1, false, Hash},
      {"=#2026-01-31#", "Long Date", day, exact(day) - 1, false, Hash},
      {"=#2026-01-31#", "Long Date", day, exact(day), false, Whole},
      {"=[Amount] / 0", "Currency", "#Error", 700, false, Whole},
      {"Customer", "", name, 1500, true, Wrapped},
      {"Customer", "", name, 1500, false, Cut},
  };
  json controls = json::array();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    controls.push_back(text("c" + std::to_string(i), 0, c.width, c.source,
                            {{"top", 400 * i}, {"format", c.format}, {"canGrow", c.canGrow}}));
  }
  json def = {{"name", "rptNarrow"}, {"recordSource", "tblOrders"}, {"detail", {{"height", 300}, {"controls", controls}}}};
  const pages::Pages p = lay(def);
  ASSERT_EQ(p.pages.size(), 1u);
  std::vector<const pages::TextItem*> items;
  for (const auto& item : p.pages[0].items)
    if (const auto* t = std::get_if<pages::TextItem>(&item)) items.push_back(t);
  // Items are matched with cases by index below, so there must be exactly one text item for each
  // control, in the controls' order.
  ASSERT_EQ(items.size(), std::size(cases));
  // This report has no page header, so the detail band is the first record.
  const pages::BandRecord& record = p.bands.at(0);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const pages::TextItem& t = *items[i];
    const double inner = c.width - 2 * kTextPaddingX;
    SCOPED_TRACE(std::string(c.source) + " in " + std::to_string(c.width) + " twips");
    // The band record keeps the figure itself, for the workbook's typed cell.
    EXPECT_EQ(record.controls.at(i).formatted, c.full);
    switch (c.shows) {
      case Whole: EXPECT_EQ(t.lines, std::vector<std::string>{c.full}); break;
      case Hash:
        // The item's text is itself replaced by the fill, so writers that use text and writers
        // that use lines show the same.
        ASSERT_EQ(t.lines, std::vector<std::string>{t.text});
        EXPECT_EQ(t.text.find_first_not_of('#'), std::string::npos) << t.text;
        // The fill must fit and one more "#" must not, which fixes its length exactly.
        EXPECT_LE(m.width(t.text), inner);
        EXPECT_GT(m.width(t.text + "#"), inner);  // the fill fills the box
        // The typed value must still be there although the printed text is only "#".
        EXPECT_FALSE(std::holds_alternative<std::monostate>(record.controls.at(i).value));
        break;
      case Wrapped: {
        EXPECT_GT(t.lines.size(), 1u);
        std::string joined;
        // Joining the lines with single spaces gives back the full name, so it was broken between
        // words and lost nothing.
        for (const auto& l : t.lines) joined += (joined.empty() ? "" : " ") + l;
        EXPECT_EQ(joined, c.full);
        break;
      }
      case Cut:
        ASSERT_EQ(t.lines.size(), 1u);
        // rfind from position 0 succeeds only at the start, so this tests that the printed line is
        // a beginning of the name; the next check makes sure something was left out.
        EXPECT_EQ(c.full.rfind(t.lines[0], 0), 0u) << t.lines[0];
        EXPECT_LT(t.lines[0].size(), c.full.size());
        break;
    }
  }
  // The PDF prints the model's lines: the two figures that fit, and no part
  // of one that does not.
  const std::string pdfTextNow = pdfText(pdf(p));
  // Three cases hold this amount as currency, and only the one at its exact width may show digits.
  // The same goes for the two dates below.
  EXPECT_EQ(count(pdfTextNow, "12,286,367.3"), 1u) << pdfTextNow;
  EXPECT_EQ(count(pdfTextNow, "January 31"), 1u) << pdfTextNow;
  EXPECT_EQ(pdfTextNow.find("$1,000,000"), std::string::npos) << pdfTextNow;
  EXPECT_EQ(pdfTextNow.find("12286367"), std::string::npos) << pdfTextNow;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    if (cases[i].shows == Hash) {
      EXPECT_NE(pdfTextNow.find(items[i]->text), std::string::npos) << i;
    }
  // So does the HTML, read by html5lib.
  const std::string html = dir_.file("narrow.htm");
  exporting::writeHtml(p, html);
  // HTML_CHECK has to be a macro that expands to a string literal, since it is joined with its
  // neighbours at compile time. The script's output is parsed at once, so a script that prints no
  // JSON fails here.
  const json found = json::parse(quorlin::testing::run("/usr/bin/python3 '" HTML_CHECK "' '" + html + "'"));
  std::vector<std::string> want;
  for (const auto* t : items) {
    std::string shown;
    // The lines are joined without a space, unlike in the Wrapped case above, because the script's
    // texts have none at a line break.
    for (const auto& l : t->lines) shown += l;
    want.push_back(shown);
  }
  EXPECT_EQ(found["pages"][0]["texts"].get<std::vector<std::string>>(), want);
}

// A text box's border width reaches every writer, as a rectangle's does: the
// PDF's stroke, the snapshot (one of version 1, written before text borders
// had a width, still reads), the HTML's CSS and the RTF's cell borders.
TEST_F(LayoutTest, TextBoxBorderWidthsReachEveryWriter) {
  makeOrders({{"Alpha", "North", 1}});
  const json box = {{"height", 800}, {"borderColor", "#000000"}};
  // thin sets a border colour but no width, so it shows the default of 15 twips.
  json thick = box, thin = box;
  thick["borderWidth"] = 80;
  json def = {{"name", "rptBorders"},
              {"recordSource", "tblOrders"},
              {"detail", {{"height", 900}, {"controls", {text("thick", 1000, 2000, "Customer", thick),
                                                         text("thin", 5000, 2000, "Customer", thin)}}}}};
  const pages::Pages p = lay(def);
  std::vector<const pages::TextItem*> boxes;
  for (const auto& item : p.pages.at(0).items)
    if (const auto* t = std::get_if<pages::TextItem>(&item)) boxes.push_back(t);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0]->borderWidthTwips, 80);
  EXPECT_EQ(boxes[1]->borderWidthTwips, 15);

  // The PDF at 144 dpi (a pixel is 10 twips), across the middle of each box,
  // below its text: the stroke lies inside the box's edge, as wide as set.
  const std::string path = pdf(p);
  quorlin::testing::run("pdftoppm -r 144 -png -f 1 -l 1 '" + path + "' '" + dir_.file("b") + "'");
  QImage image(QString::fromStdString(dir_.file("b-1.png")));
  ASSERT_FALSE(image.isNull());
  // Counts the dark pixels in a row from the left edge. The scan starts 3 pixels outside the box
  // and gives up looking 3 pixels inside it; the height of 3/4 keeps clear of the text at the top,
  // whose letters would count as dark.
  auto strokeAt = [&](const pages::TextItem& t) {
    const int y = (t.rect.y + t.rect.height * 3 / 4) / 10;
    int x = t.rect.x / 10 - 3, dark = 0;
    while (x < t.rect.x / 10 + 3 && qGray(image.pixel(x, y)) > 128) ++x;
    while (qGray(image.pixel(x + dark, y)) <= 128) ++dark;
    return dark;
  };
  // 80 twips are 8 pixels and 15 twips are 1.5. The tolerance of one pixel allows for how the
  // stroke falls on the pixel grid.
  EXPECT_NEAR(strokeAt(*boxes[0]), 8, 1);
  EXPECT_NEAR(strokeAt(*boxes[1]), 2, 1);

  const pages::Pages back = render::decodeSnapshot(render::encodeSnapshot(p));
  EXPECT_EQ(std::get<pages::TextItem>(back.pages[0].items[0]).borderWidthTwips, 80);
  // Version 1 as it was: today's bytes without the report's author (after
  // the name and caption), the text's width (just before the alignment
  // byte), its hyperlink and the page's outline (after it), with its own
  // checksum.
  pages::Pages one;
  // A model with one page and one item, because the cuts below use fixed offsets that hold for
  // just this content.
  one.pages.emplace_back();
  pages::TextItem bordered;
  bordered.border = pages::Color{};
  bordered.borderWidthTwips = 80;
  bordered.align = pages::HAlign::Right;
  one.pages[0].items.push_back(bordered);
  const std::string v3 = render::encodeSnapshot(one);
  // Keeps 8 bytes after the 12-byte head, drops 4, keeps the rest up to the item's width, drops
  // its 4 bytes, keeps the alignment byte, drops 8 and keeps the 4 before the old checksum. A new
  // field in the format moves these offsets, so they have to be adapted with it.
  const std::string body = v3.substr(12, 8) + v3.substr(24, v3.size() - 25 - 24) + v3.substr(v3.size() - 21, 1) +
                           v3.substr(v3.size() - 12, 4);
  std::uint64_t h = 1469598103934665603ull;
  // The cast matters: a plain char may be negative, and its sign bits would then change the upper
  // part of h. The multiplication wraps at 64 bits by the rules for unsigned numbers.
  for (char c : body) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  std::string v1 = v3.substr(0, 8) + std::string("\x01\0\0\0", 4) + body;
  // Appends the checksum with its lowest byte first.
  for (int i = 0; i < 8; ++i) v1 += static_cast<char>(h >> (8 * i));
  const auto old = std::get<pages::TextItem>(render::decodeSnapshot(v1).pages.at(0).items.at(0));
  // The stored bytes have no width, so the reader supplies the default of 15 and not the 80 set
  // above. The right alignment shows that the bytes behind the gap are still read from the proper
  // place.
  EXPECT_EQ(old.borderWidthTwips, 15);
  EXPECT_EQ(old.align, pages::HAlign::Right);

  const std::string html = dir_.file("b.htm"), rtf = dir_.file("b.rtf");
  exporting::writeHtml(p, html);
  exporting::writeRtf(p, rtf);
  const std::string htmlText = quorlin::testing::run("cat '" + html + "'");
  // CSS gets points: 80 / 20 = 4 and 15 / 20 = 0.75.
  EXPECT_NE(htmlText.find("border:4pt solid #000000"), std::string::npos);
  EXPECT_NE(htmlText.find("border:0.75pt solid #000000"), std::string::npos);
  const std::string rtfText = quorlin::testing::run("cat '" + rtf + "'");
  // RTF takes the width in twips, so 80 appears unchanged, four times because the cell states a
  // border for each of its sides.
  EXPECT_EQ(count(rtfText, "\\brdrs\\brdrw80\\brdrcf"), 4u) << rtfText;
  EXPECT_EQ(count(rtfText, "\\brdrs\\brdrw15\\brdrcf"), 4u) << rtfText;
}

TEST_F(LayoutTest, ShrinkHideDuplicatesAndPageNumbersInTheBody) {
  makeOrders({{"Alpha", "North", 1}, {"Beta", "North", 2}, {"Gamma", "South", 3}});
  json def = baseReport();
  // Two lines of controls at 0 and 300. The second holds only an expression that is Null, and both
  // it and the band may shrink.
  def["detail"] = {{"height", 600}, {"canShrink", true},
                   {"controls", {text("Region", 0, 2000, "Region", {{"hideDuplicates", true}}),
                                 text("Customer", 2000, 2000, "Customer"),
                                 text("txtWhere", 4000, 3000, "=\"p\" & [Page] & \"/\" & [Pages]"),
                                 text("txtEmpty", 0, 2000, "=Null", {{"top", 300}, {"canShrink", true}})}}};
  pages::Pages p = lay(def);
  std::vector<std::string> regions, where;
  for (const auto& b : p.bands)
    if (b.section == pages::SectionKind::Detail)
      for (const auto& c : b.controls) {
        if (c.name == "Region") regions.push_back(c.formatted);
        if (c.name == "txtWhere") where.push_back(c.formatted);
      }
  // Beta repeats Alpha's region, so its record is empty as well and not just its printed box.
  EXPECT_EQ(regions, (std::vector<std::string>{"North", "", "South"}));
  // The number of pages is known only when the layout is finished, yet body text with [Pages] must
  // carry it in the records too.
  EXPECT_EQ(where, (std::vector<std::string>{"p1/1", "p1/1", "p1/1"}));
  // The empty second line gives back its 280 twips: 600-twip rows print 320 apart.
  std::vector<int> tops;
  for (const auto& item : p.pages[0].items)
    if (auto* t = std::get_if<pages::TextItem>(&item); t && t->text.rfind("p1/1", 0) == 0) tops.push_back(t->rect.y);
  ASSERT_EQ(tops.size(), 3u);
  EXPECT_EQ(tops[1] - tops[0], 320);
  EXPECT_EQ(tops[2] - tops[1], 320);
}

TEST_F(LayoutTest, LandscapePaperAndEmptyReports) {
  // Creates the table without rows. The report must still give one page with its header and
  // footer.
  makeOrders({});
  json def = baseReport();
  def["paper"] = {{"size", "Letter"}, {"orientation", "landscape"}};
  pages::Pages p = lay(def);
  ASSERT_EQ(p.pages.size(), 1u);
  // 11 inches by 8.5 inches at 1440 twips, which pdfinfo shows as 792 x 612 points.
  EXPECT_EQ(p.pages[0].widthTwips, 15840);
  EXPECT_EQ(p.pages[0].heightTwips, 12240);
  const std::string path = pdf(p);
  EXPECT_NE(quorlin::testing::run("pdfinfo '" + path + "'").find("792 x 612 pts"), std::string::npos);
  const std::string t = pdfText(path);
  EXPECT_NE(t.find("HEADING-Customer"), std::string::npos);
  EXPECT_NE(t.find("Page 1 of 1"), std::string::npos);
}

// Conditional formats: the first condition that holds styles the text box on
// its row (a condition on [Page] once the page is known), "transparent" takes
// a background away, a visible expression hides a control on the rows where
// it is false, and the PDF and the HTML show the colours.
TEST_F(LayoutTest, ConditionalFormatsStyleTheRowsTheyHoldFor) {
  makeOrders({{"Loss", "East", -50}, {"Big", "East", 5000}, {"Plain", "East", 10}, {"Nothing", "East", 0}});
  // The row with -50 meets the first condition and also the third. The first one wins, so its text
  // is red and not blue. The Amount of 10 meets none and keeps the grey background.
  const json amount = text("Amount", 6000, 2000, "Amount",
                           {{"format", "Fixed"}, {"backColor", "#dddddd"},
                            {"conditions", {{{"when", "=[Amount] < 0"}, {"foreColor", "#ff0000"},
                                             {"backColor", "#ffff00"}, {"font", {{"bold", true}}}},
                                            {{"when", "=[Amount] > 1000"}, {"backColor", "#00ff00"}},
                                            {{"when", "=[Amount] < -10"}, {"foreColor", "#0000ff"}},
                                            {{"when", "=[Amount] = 0"}, {"backColor", "transparent"}}}}});
  const json customer = text("Customer", 0, 3000, "Customer",
                             {{"visible", "=[Amount] <> 0"},
                              {"conditions", {{{"when", "=[Page] = 2"}, {"foreColor", "#0000ff"}}}}});
  // The forced break after the detail band puts each row on a page of its own, so the row's
  // position is its page index. The break after the last row must not add a fifth page.
  json def = {{"name", "rptColours"},
              {"recordSource", "SELECT * FROM tblOrders ORDER BY ID"},
              {"detail", {{"height", 400}, {"forceNewPage", "after"}, {"controls", {customer, amount}}}}};
  const pages::Pages p = lay(def);
  ASSERT_EQ(p.pages.size(), 4u);
  // Returns a pointer into p, or nullptr when no item on that page shows exactly this text.
  auto itemOn = [&](std::size_t page, const std::string& shown) -> const pages::TextItem* {
    for (const auto& item : p.pages[page].items)
      if (const auto* t = std::get_if<pages::TextItem>(&item); t && t->text == shown) return t;
    return nullptr;
  };
  const pages::Color black{}, red{255, 0, 0}, blue{0, 0, 255}, yellow{255, 255, 0}, green{0, 255, 0}, grey{221, 221, 221};
  struct Case {
    std::size_t page;
    const char* shown;
    pages::Color color;
    std::optional<pages::Color> background;
    bool bold;
  };
  // [Page] counts from 1 while the index here counts from 0, so the condition [Page] = 2 colours
  // Big, on index 1. An absent background means that nothing is filled.
  for (const Case& c : {Case{0, "-50.00", red, yellow, true}, Case{1, "5000.00", black, green, false},
                        Case{2, "10.00", black, grey, false}, Case{3, "0.00", black, std::nullopt, false},
                        Case{0, "Loss", black, std::nullopt, false}, Case{1, "Big", blue, std::nullopt, false},
                        Case{2, "Plain", black, std::nullopt, false}}) {
    const pages::TextItem* t = itemOn(c.page, c.shown);
    ASSERT_NE(t, nullptr) << c.shown;
    EXPECT_EQ(t->color, c.color) << c.shown;
    EXPECT_EQ(t->background, c.background) << c.shown;
    EXPECT_EQ(t->font.bold, c.bold) << c.shown;
  }
  EXPECT_EQ(itemOn(3, "Nothing"), nullptr) << "hidden where [Amount] is 0";
  // The hidden control keeps its place in the band's record, so the workbook keeps its column.
  const auto& last = p.bands.back().controls;
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].name, "Customer");
  EXPECT_EQ(last[0].formatted, "");

  // The PDF at 144 dpi (a pixel is 10 twips): the box's fill, and its red text.
  const std::string path = pdf(p);
  quorlin::testing::run("pdftoppm -r 144 -png -f 1 -l 1 '" + path + "' '" + dir_.file("c") + "'");
  QImage image(QString::fromStdString(dir_.file("c-1.png")));
  ASSERT_FALSE(image.isNull());
  const pages::TextItem& loss = *itemOn(0, "-50.00");
  // One pixel inside the box's corner, where the fill shows and no letter reaches.
  EXPECT_EQ(QColor(image.pixel(loss.rect.x / 10 + 1, loss.rect.y / 10 + 1)), QColor(255, 255, 0));
  int redPixels = 0;
  for (int x = loss.rect.x / 10; x < (loss.rect.x + loss.rect.width) / 10; ++x)
    for (int y = loss.rect.y / 10; y < (loss.rect.y + loss.rect.height) / 10; ++y) {
      const QColor px(image.pixel(x, y));
      // Letter edges blend into the yellow ground, so the limits are loose, but yellow itself has
      // full green and is left out.
      redPixels += px.red() > 200 && px.green() < 90 && px.blue() < 90;
    }
  EXPECT_GT(redPixels, 10);

  // The HTML: each figure's own style.
  const std::string html = dir_.file("c.htm");
  exporting::writeHtml(p, html);
  std::ifstream in(html);
  // The extra parentheses around the first argument are needed; without them the line would
  // declare a function.
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The rule of the class on the element that shows `shown`.
  auto styleOf = [&](const std::string& shown) {
    const auto at = page.find(">" + shown + "<");
    if (at == std::string::npos) return std::string("(not found)");
    const auto cls = page.rfind("class=\"t ", at) + 9;
    const std::string rule = "." + page.substr(cls, page.find('"', cls) - cls) + " {";
    const auto start = page.find(rule);
    return start == std::string::npos ? "(no rule " + rule + ")" : page.substr(start, page.find('}', start) - start);
  };
  EXPECT_NE(styleOf("-50.00").find("color:#ff0000"), std::string::npos) << styleOf("-50.00");
  EXPECT_NE(styleOf("-50.00").find("background:#ffff00"), std::string::npos) << styleOf("-50.00");
  EXPECT_NE(styleOf("-50.00").find("bold"), std::string::npos) << styleOf("-50.00");
  EXPECT_NE(styleOf("5000.00").find("background:#00ff00"), std::string::npos) << styleOf("5000.00");
  // A transparent background has to leave the property out of the rule, not write some colour for
  // it.
  EXPECT_EQ(styleOf("0.00").find("background"), std::string::npos) << styleOf("0.00");
}

}  // namespace
}  // namespace quorlin::engine
