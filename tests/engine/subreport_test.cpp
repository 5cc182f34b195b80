// Subreport controls: customers with their orders under each, read back from
// the PDF by pdftotext, from the HTML by html5lib, from the RTF through
// LibreOffice and from the snapshot and the workbook; the subreport's total
// shown by the main report; a hostile link value; the refusals at import.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <nlohmann/json.hpp>

#include "engine/export/export.h"
#include "engine/layout/layout.h"
#include "engine/render/render.h"
#include "engine/render/snapshot.h"
#include "engine/report/definition.h"
#include "tests/engine/fixtures.h"

namespace quorlin::engine {
namespace {

using nlohmann::json;

constexpr int kCidOrders = 70;  // enough to go on over a second page

json textBox(const std::string& name, const std::string& source, int left, int top, int width = 2000) {
  return {{"type", "textBox"}, {"name", name}, {"controlSource", source}, {"left", left},
          {"top", top},        {"width", width}, {"height", 280}};
}

// The orders of one customer: a heading, a row for each order and a total.
json ordersReport() {
  json amount = textBox("txtAmount", "Amount", 2200, 0);
  amount["format"] = "Fixed";
  json total = textBox("txtTotal", "=Sum([Amount])", 2200, 0);
  total["format"] = "Fixed";
  return {{"name", "rptOrders"},
          {"recordSource", "SELECT * FROM tblOrders ORDER BY OrderID"},
          {"reportHeader",
           {{"height", 300},
            {"controls", {{{"type", "label"}, {"caption", "Orders"}, {"left", 0}, {"width", 2000}}}}}},
          {"pageHeader", {{"height", 300}, {"controls", {{{"type", "label"}, {"caption", "NOT PRINTED"}}}}}},
          {"detail", {{"height", 300}, {"controls", {textBox("txtItem", "Item", 0, 0), amount}}}},
          {"reportFooter",
           {{"height", 300},
            {"controls", {{{"type", "label"}, {"caption", "Orders total"}, {"left", 0}, {"width", 2000}}, total}}}}};
}

json subreport(const std::string& report = "rptOrders") {
  return {{"type", "subreport"},
          {"name", "subOrders"},
          {"report", report},
          {"left", 600},
          {"top", 300},
          {"width", 6000},
          {"height", 300},
          {"linkMasterFields", {"CustomerID"}},
          {"linkChildFields", {"CustomerID"}}};
}

// Each customer's name with the total of the orders printed under it.
json customersReport(const json& sub = subreport()) {
  json sum = textBox("txtSum", "=[subOrders].[Report].[txtTotal]", 6000, 0);
  sum["format"] = "Fixed";
  return {{"name", "rptCustomers"},
          {"recordSource", "tblCustomers"},
          {"detail", {{"height", 600}, {"controls", {textBox("txtName", "Name", 0, 0), sum, sub}}}},
          {"pageFooter",
           {{"height", 300}, {"controls", {textBox("txtPage", "=\"Page \" & [Page] & \" of \" & [Pages]", 0, 0)}}}}};
}

class SubreportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.file("orders.sqlite");
    // Bob's key would match every order if it were put into the SQL.
    std::string sql =
        "CREATE TABLE tblCustomers (CustomerID TEXT, Name TEXT);"
        "INSERT INTO tblCustomers VALUES ('A1', 'Ann'), ('B'' OR ''1''=''1', 'Bob'), ('C3', 'Cid');"
        "CREATE TABLE tblOrders (OrderID INTEGER PRIMARY KEY, CustomerID TEXT, Item TEXT, Amount REAL);"
        "INSERT INTO tblOrders (CustomerID, Item, Amount) VALUES ('A1', '#A1', 10), ('A1', '#A2', 20)";
    for (int i = 1; i <= kCidOrders; ++i)
      sql += ", ('C3', '#C" + std::to_string(i) + "', " + std::to_string(i) + ")";
    quorlin::testing::makeDatabase(db_, sql + ";");
  }

  void store(const json& def) { RequesterDatabase(db_).saveReport(def["name"], def.dump()); }

  pages::Pages lay(const json& def = customersReport()) {
    store(ordersReport());
    RequesterDatabase db(db_);
    LayoutOptions options;
    options.database = &db;
    return layoutReport(parseDefinition(def), db.selectRows(def["recordSource"], ""), options);
  }

  // Walks the lines of a text in order: every order "#Xn" must stand under
  // the customer whose name begins with X, and each customer's line shows
  // the total of its orders.
  // `headings`: the customer's line holds its total (not where the reader
  // gives each text a line of its own).
  static void expectOrdersUnderTheirCustomers(const std::string& text, const char* what, bool headings = true) {
    SCOPED_TRACE(what);
    std::istringstream lines(text);
    std::string line;
    char current = 0;
    std::map<char, int> seen;
    std::map<char, std::string> heading;
    const std::regex customer(R"(^\s*(Ann|Bob|Cid)\b(.*)$)"), order(R"(#([ABC])(\d+))");
    while (std::getline(lines, line)) {
      std::smatch m;
      if (std::regex_search(line, m, customer)) {
        current = m[1].str()[0];
        heading[current] = m[2].str();
      }
      for (auto it = std::sregex_iterator(line.begin(), line.end(), order); it != std::sregex_iterator(); ++it) {
        EXPECT_EQ((*it)[1].str()[0], current) << line;
        ++seen[(*it)[1].str()[0]];
      }
    }
    EXPECT_EQ(seen['A'], 2);
    EXPECT_EQ(seen['B'], 0);
    EXPECT_EQ(seen['C'], kCidOrders);
    if (headings) {
      EXPECT_NE(heading['A'].find("30.00"), std::string::npos) << heading['A'];
      EXPECT_EQ(heading['B'].find_first_not_of(' '), std::string::npos) << "no orders, no total: " << heading['B'];
      EXPECT_NE(heading['C'].find("2485.00"), std::string::npos) << heading['C'];
    }
    EXPECT_EQ(text.find("NOT PRINTED"), std::string::npos) << "a subreport's page header";
  }

  quorlin::testing::TempDir dir_;
  std::string db_;
};

// The orders print under their customers and go on over the page break, the
// page count includes their growth, and the main report shows their totals.
TEST_F(SubreportTest, PdfShowsEachCustomersOrdersUnderItAcrossPages) {
  const pages::Pages p = lay();
  const std::string pdf = dir_.file("customers.pdf");
  render::writePdf(p, pdf);
  const int pages = quorlin::testing::pdfPages(pdf);
  ASSERT_EQ(pages, 2);
  const std::string text = quorlin::testing::pdfText(pdf);
  expectOrdersUnderTheirCustomers(text, "PDF");
  EXPECT_EQ(quorlin::testing::count(text, "Page 1 of 2"), 1u) << text;
  // Cid's orders begin on the first page and end on the second, with the
  // subreport's footer after the last of them.
  const std::string first = quorlin::testing::pdfPageText(pdf, 1), second = quorlin::testing::pdfPageText(pdf, 2);
  EXPECT_NE(first.find("#C1 "), std::string::npos) << first;
  EXPECT_NE(second.find("#C70"), std::string::npos) << second;
  EXPECT_LT(second.find("#C70"), second.find("Orders total")) << second;
  // No order row is cut by the page break.
  for (const std::string& page : {first, second})
    for (const char* row : {"#C", "#A"}) {
      std::istringstream lines(page);
      for (std::string line; std::getline(lines, line);)
        if (line.find(row) != std::string::npos) {
          EXPECT_NE(line.find('.'), std::string::npos) << line;
        }
    }
}

// Snapshot, HTML, Rich Text and the workbook carry the same rows in order.
TEST_F(SubreportTest, SnapshotHtmlRtfAndWorkbookCarryTheRows) {
  const pages::Pages p = lay();
  const std::string bytes = render::encodeSnapshot(p);
  const pages::Pages back = render::decodeSnapshot(bytes);
  std::string texts;
  for (const auto& page : back.pages) {
    // Items in reading order on each page, one line per text.
    std::vector<const pages::TextItem*> items;
    for (const auto& item : page.items)
      if (const auto* t = std::get_if<pages::TextItem>(&item)) items.push_back(t);
    std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->rect.y < b->rect.y; });
    for (std::size_t i = 0; i < items.size(); ++i)
      texts += (i && items[i]->rect.y == items[i - 1]->rect.y ? "  " : "\n") + items[i]->text;
  }
  expectOrdersUnderTheirCustomers(texts, "snapshot");

  const std::string html = dir_.file("customers.htm");
  exporting::writeHtml(p, html);
  const json found = json::parse(quorlin::testing::run("/usr/bin/python3 '" HTML_CHECK "' '" + html + "'"));
  std::string htmlTexts;
  for (const auto& page : found["pages"])
    for (const auto& t : page["texts"]) htmlTexts += "\n" + t.get<std::string>();
  expectOrdersUnderTheirCustomers(htmlTexts, "HTML", false);
  EXPECT_NE(htmlTexts.find("\nCid\n2485.00\n"), std::string::npos) << "the total after its customer's name";
  EXPECT_TRUE(found["errors"].empty()) << found["errors"];

  const std::string rtf = dir_.file("customers.rtf");
  exporting::writeRtf(p, rtf);
  quorlin::testing::run("soffice -env:UserInstallation=file://" + dir_.file("lo") +
                        " --headless --convert-to pdf --outdir '" + dir_.file("out") + "' '" + rtf +
                        "' >/dev/null 2>&1");
  expectOrdersUnderTheirCustomers(quorlin::testing::pdfText(dir_.file("out/customers.pdf")), "RTF");

  // The workbook: each customer's row, then its orders' rows, then the next.
  const std::string xlsx = dir_.file("customers.xlsx");
  exporting::writeReportXlsx(p, xlsx);
  const std::string cells = quorlin::testing::run(
      "/usr/bin/python3 -c \"import openpyxl, sys; ws = openpyxl.load_workbook(sys.argv[1]).active\n"
      "for row in ws.iter_rows(values_only=True):\n"
      " print('  '.join('' if v is None else '%.2f' % v if isinstance(v, (int, float)) else str(v) for v in row))\" '" +
      xlsx + "'");
  expectOrdersUnderTheirCustomers(cells, "workbook");
}

// The main report reads the total of the subreport as printed for its own
// row, whether the text box comes before or after the subreport control.
TEST_F(SubreportTest, TotalsFollowTheRowAndEmptySubreportsShrink) {
  json def = customersReport();
  // The subreport first: the total still belongs to the same row.
  std::swap(def["detail"]["controls"][1], def["detail"]["controls"][2]);
  def["detail"]["controls"][1]["canShrink"] = true;
  def["detail"]["canShrink"] = true;
  const pages::Pages p = lay(def);
  std::map<std::string, std::string> totals;
  std::map<std::string, int> heights;
  std::string name;
  for (const auto& band : p.bands)
    for (const auto& c : band.controls) {
      if (c.name == "txtName") name = c.formatted;
      if (c.name == "txtSum") totals[name] = c.formatted;
    }
  EXPECT_EQ(totals["Ann"], "30.00");
  EXPECT_EQ(totals["Bob"], "");
  EXPECT_EQ(totals["Cid"], "2485.00");
  // Bob's band keeps only its name's line: his empty subreport shrank away.
  int bob = -1, cid = -1;
  for (const auto& item : p.pages.at(0).items)
    if (const auto* t = std::get_if<pages::TextItem>(&item)) {
      if (t->text == "Bob") bob = t->rect.y;
      if (t->text == "Cid") cid = t->rect.y;
    }
  ASSERT_GT(bob, 0);
  EXPECT_EQ(cid - bob, 600 - 300) << "the design's band less the subreport's line";
}

// rptLevel1 prints rptLevel2 in its report footer, and so on down to
// rptLevel`depth`; each shows the total of the one inside it.
std::vector<json> nestedReports(int depth) {
  std::vector<json> levels;
  for (int i = 1; i <= depth; ++i) {
    json level = ordersReport();
    level["name"] = "rptLevel" + std::to_string(i);
    level["recordSource"] = "SELECT * FROM tblOrders WHERE CustomerID = 'A1'";
    level["detail"]["controls"][0]["controlSource"] = "=\"L" + std::to_string(i) + " \" & [Item]";
    if (i < depth) {
      json inner = subreport("rptLevel" + std::to_string(i + 1));
      inner["top"] = 300;
      level["reportFooter"]["controls"].push_back(inner);
      level["reportFooter"]["controls"].push_back(textBox("txtInner", "=[subOrders].[Report].[txtTotal] * 2", 6800, 0));
    }
    levels.push_back(level);
  }
  return levels;
}

// Subreports nest three deep, each inside the report footer of the one
// above it, indented by its control's place.
TEST_F(SubreportTest, SubreportsNestThreeDeep) {
  const std::vector<json> levels = nestedReports(4);
  for (std::size_t i = 1; i < levels.size(); ++i) store(levels[i]);
  const std::string text = [&] {
    const pages::Pages p = lay(levels[0]);
    const std::string pdf = dir_.file("nested.pdf");
    render::writePdf(p, pdf);
    return quorlin::testing::pdfText(pdf);
  }();
  std::size_t at = 0;
  std::size_t indent = 0;
  for (int level = 1; level <= 4; ++level) {
    SCOPED_TRACE(level);
    const std::string row = "L" + std::to_string(level) + " #A2";
    const std::size_t found = text.find(row, at);
    ASSERT_NE(found, std::string::npos) << text;
    const std::size_t column = found - text.rfind('\n', found) - 1;
    if (level > 1) {
      EXPECT_GT(column, indent) << text;
    }
    indent = column;
    at = found;
  }
  EXPECT_EQ(quorlin::testing::count(text, "60"), 3u) << "each level's double of the total inside it:\n" << text;
}

// Import refuses a subreport that cannot print, naming its place.
TEST_F(SubreportTest, ImportRefusesBadSubreportsWithTheirPlace) {
  auto with = [](json j, const char* key, const json& value) {
    j[key] = value;
    return j;
  };
  json pageChild = ordersReport();
  pageChild["detail"]["controls"][0]["controlSource"] = "=[Item] & [Page]";
  json wrongTotal = customersReport();
  wrongTotal["detail"]["controls"][1]["controlSource"] = "=[subOrders].[Report].[txtNone]";
  json inPageFooter = customersReport();
  inPageFooter["pageFooter"]["controls"].push_back(subreport());
  json loop = ordersReport();  // orders printing their customers, who print their orders
  loop["reportFooter"]["controls"].push_back(with(subreport("rptCustomers"), "top", 0));
  // rptLevel1 prints rptLevel2 ... prints rptLevel5: one level too many.
  const std::vector<json> levels = nestedReports(5);
  const std::string place = "Report 'rptCustomers': detail.controls[2].";
  const struct {
    const char* what;
    std::vector<json> files;
    std::string message;
  } cases[] = {
      {"unknown report", {customersReport(with(subreport(), "report", "rptNone"))},
       place + "report names 'rptNone', which is not a report of database"},
      {"no report", {customersReport(with(subreport(), "report", ""))}, place + "report is missing"},
      {"unequal links", {customersReport(with(subreport(), "linkChildFields", {"CustomerID", "Item"})), ordersReport()},
       place + "linkMasterFields must name as many fields as linkChildFields"},
      {"unknown child field", {customersReport(with(subreport(), "linkChildFields", {"CustID"})), ordersReport()},
       place + "linkChildFields[0] names 'CustID', which is not a column of the record source of report 'rptOrders'"},
      {"unknown master field", {customersReport(with(subreport(), "linkMasterFields", {"CustNo"})), ordersReport()},
       place + "linkMasterFields[0] refers to [CustNo]"},
      {"unknown total", {wrongTotal, ordersReport()},
       "refers to [subOrders].[Report].[txtNone], but report 'rptOrders' has no text box 'txtNone'"},
      {"unknown subreport control", {with(customersReport(), "detail", json{{"controls", {wrongTotal["detail"]["controls"][1]}}})},
       "but the report has no subreport control named 'subOrders'"},
      {"page numbers", {customersReport(), pageChild},
       place + "report names 'rptOrders', in which detail.controls[0].controlSource (the control 'txtItem') uses [Page] or [Pages]"},
      {"in the page footer", {inPageFooter, ordersReport()}, "pageFooter.controls[1] is a subreport"},
      {"itself", {customersReport(subreport("rptCustomers"))},
       place + "report names 'rptCustomers', which would print itself (rptCustomers → rptCustomers)"},
      {"each other", {customersReport(), loop},
       "report names 'rptCustomers', which would print itself (rptCustomers → rptOrders → rptCustomers)"},
      {"too deep", levels, "names 'rptLevel5' 4 levels down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string files;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      const std::string file = dir_.file("def" + std::to_string(i) + ".json");
      std::ofstream(file) << c.files[i].dump();
      files += " '" + file + "'";
    }
    int status = 0;
    const std::string out =
        quorlin::testing::run(std::string(QUORLIN_TOOL) + " report import '" + db_ + "'" + files + " 2>&1", &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  EXPECT_TRUE(RequesterDatabase(db_).reportNames().empty()) << "nothing stored from a refused import";

  // Together they import, in either order, and render.
  const std::string a = dir_.file("customers.json"), b = dir_.file("orders.json");
  std::ofstream(a) << customersReport().dump();
  std::ofstream(b) << ordersReport().dump();
  int status = 0;
  const std::string out =
      quorlin::testing::run(std::string(QUORLIN_TOOL) + " report import '" + db_ + "' '" + a + "' '" + b + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  const std::string pdf = dir_.file("rendered.pdf");
  quorlin::testing::run(std::string(QUORLIN_TOOL) + " report render '" + db_ + "' rptCustomers '" + pdf + "'", &status);
  ASSERT_EQ(status, 0);
  expectOrdersUnderTheirCustomers(quorlin::testing::pdfText(pdf), "rendered");
}

}  // namespace
}  // namespace quorlin::engine
