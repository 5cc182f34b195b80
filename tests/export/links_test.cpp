// Links, outlines and document metadata, read back by readers that are not
// ours: qpdf's JSON and pdfinfo for the PDF, html5lib for the HTML,
// LibreOffice for the Rich Text and xlrd for the workbook.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "engine/data/requester_db.h"
#include "engine/export/export.h"
#include "engine/layout/layout.h"
#include "engine/render/render.h"
#include "engine/render/snapshot.h"
#include "engine/report/definition.h"
#include "engine/report/hyperlink.h"
#include "engine/text/warnings.h"
#include "tests/engine/fixtures.h"
#include "tests/export/readers.h"

namespace quorlin::engine {
namespace {

using nlohmann::json;

// A control with the fields every text box here needs. The entries of extra are merged last, so
// they add to the defaults or replace them.
json textBox(const std::string& name, int left, const std::string& source, json extra = json::object()) {
  json c = {{"type", "textBox"}, {"name", name}, {"left", left}, {"width", 3000}, {"height", 280},
            {"controlSource", source}};
  c.update(extra);
  return c;
}

// Orders by region and customer, long enough for several pages: each
// customer's site links, every detail's label mails, and one customer's
// "site" is a script.
json linkedReport() {
  return {
      {"name", "rptLinks"},
      {"caption", "Orders with links"},
      {"author", "Sales Office"},
      {"recordSource", "tblOrders"},
      {"grouping",
       {{{"field", "Region"},
         {"header", {{"height", 300},
                     {"controls", {{{"type", "label"}, {"caption", "Region:"}, {"left", 0}, {"width", 1000}},
                                   textBox("txtRegion", 1000, "Region")}}}}},
        {{"field", "Customer"},
         {"bookmark", "=\"Customer \" & [Customer]"},
         {"header", {{"height", 300}, {"controls", {textBox("txtCustomer", 500, "Customer")}}}}}}},
      {"detail",
       {{"height", 300},
        {"controls", {textBox("txtSite", 0, "Site", {{"hyperlink", "=[Site]"}}),
                      {{"type", "label"}, {"name", "lblMail"}, {"caption", "Write to us"},
                       {"hyperlink", "mailto:sales@example.com"}, {"left", 4000}, {"width", 2000}}}}}},
  };
}

class LinksTest : public ::testing::Test {
 protected:
  // 3 regions with 20 customers and 2 orders each make 120 rows. One customer's site is a script,
  // which leaves 59 that can link, or 118 rows. The counts in the tests rest on these numbers.
  void SetUp() override {
    std::string sql = "CREATE TABLE tblOrders (ID INTEGER PRIMARY KEY, Customer TEXT, Region TEXT, Site TEXT);";
    for (const char* region : {"North", "South", "East"})
      for (int i = 1; i <= 20; ++i) {
        const std::string customer = std::string(region) + "-" + std::to_string(i);
        const std::string site = customer == "North-2" ? "javascript:alert(1)" : "https://example.com/c/" + customer;
        for (int order = 0; order < 2; ++order)
          sql += "INSERT INTO tblOrders (Customer, Region, Site) VALUES ('" + customer + "', '" + region + "', '" +
                 site + "');";
      }
    // The path is stored in db_ within the call, and the database is opened from it below.
    quorlin::testing::makeDatabase(db_ = dir_.file("orders.sqlite"), sql);
    std::vector<std::string> warnings;
    // The sink holds a reference to the local vector, so the previous sink has to be back in place
    // before this function ends. The messages are then copied to the member for the tests to read.
    const WarningSink previous = setWarningSink([&](const std::string& w) { warnings.push_back(w); });
    RequesterDatabase db(db_);
    // The rows are asked for without an order. They were inserted as North, South, East, so the
    // sorted outline checked later comes from the report's grouping.
    report_ = layoutReport(parseDefinition(linkedReport()), db.selectRows("tblOrders", ""));
    setWarningSink(previous);
    warnings_ = warnings;
  }

  quorlin::testing::TempDir dir_;
  std::string db_;
  pages::Pages report_;
  std::vector<std::string> warnings_;
};

TEST_F(LinksTest, PdfHasTheLinksOutlineAndMetadata) {
  // Printed from a snapshot of the report, which keeps what the PDF needs.
  const std::string pdf = dir_.file("links.pdf"), snp = dir_.file("links.snp");
  render::writeSnapshot(report_, snp);
  render::writePdf(render::readSnapshot(snp), pdf);
  const int pageCount = quorlin::testing::pdfPages(pdf);
  ASSERT_GE(pageCount, 3);
  int status = -1;
  quorlin::testing::run("qpdf --check '" + pdf + "' >/dev/null 2>&1", &status);
  EXPECT_EQ(status, 0) << "qpdf finds the PDF damaged";

  // Every link annotation, by page, with its rect in points from the bottom.
  const json doc = json::parse(quorlin::testing::run("qpdf --json '" + pdf + "'"));
  // qpdf's JSON holds the objects in the second element of its "qpdf" array, keyed as "obj:"
  // followed by the reference, such as "obj:12 0 R".
  const json& objects = doc["qpdf"][1];
  std::map<std::string, int> pageOf;
  // qpdf counts pages from 1; they are kept from 0 to match the index into the report's pages.
  for (const json& p : doc["pages"]) pageOf[p["object"]] = p["pageposfrom1"].get<int>() - 1;
  struct Link {
    int page;
    double x1, y1, x2, y2;
  };
  // A multimap, because the same address occurs many times: twice for each customer and on every
  // row for the mail label.
  std::multimap<std::string, Link> links;
  for (const json& p : doc["pages"]) {
    const json& page = objects["obj:" + p["object"].get<std::string>()]["value"];
    // A page without links has no such entry, and reading a missing key of a const json is not
    // allowed.
    if (!page.contains("/Annots")) continue;
    for (const json& ref : page["/Annots"]) {
      const json& annot = objects["obj:" + ref.get<std::string>()]["value"];
      ASSERT_EQ(annot["/Subtype"], "/Link");
      // qpdf marks a text string with a leading "u:", which is not part of the address.
      const std::string uri = annot["/A"]["/URI"].get<std::string>().substr(2);  // "u:..."
      const json& r = annot["/Rect"];
      links.insert({uri, {pageOf[p["object"]], r[0], r[1], r[2], r[3]}});
    }
  }
  // 2 orders for each of 59 linkable customers, and the label on all 120.
  EXPECT_EQ(links.count("mailto:sales@example.com"), 120u);
  EXPECT_EQ(links.size(), 120u + 118u);
  for (const auto& [uri, link] : links) EXPECT_EQ(uri.find("javascript"), std::string::npos) << uri;
  // Each lies over its text where the page model put it.
  std::size_t checked = 0;
  for (std::size_t pi = 0; pi < report_.pages.size(); ++pi)
    for (const auto& item : report_.pages[pi].items) {
      const auto* t = std::get_if<pages::TextItem>(&item);
      // The rows with the script have an empty hyperlink and are passed over here, as plain text
      // is.
      if (!t || t->hyperlink.empty()) continue;
      const double height = report_.pages[pi].heightTwips / 20.0;
      bool found = false;
      for (auto [it, end] = links.equal_range(t->hyperlink); it != end; ++it) {
        const Link& l = it->second;
        // The page model measures in twips from the top, a PDF in points from the bottom, so y is
        // turned over. On an A4 page 841.9pt high, a box at 1134 twips with a height of 280 has
        // its top at 841.9 - 56.7 = 785.2 and its bottom at 771.2. One point of difference is
        // allowed for rounding.
        found = found || (l.page == static_cast<int>(pi) && std::abs(l.x1 - t->rect.x / 20.0) <= 1 &&
                          std::abs(l.x2 - (t->rect.x + t->rect.width) / 20.0) <= 1 &&
                          std::abs(l.y2 - (height - t->rect.y / 20.0)) <= 1 &&
                          std::abs(l.y1 - (height - (t->rect.y + t->rect.height) / 20.0)) <= 1);
      }
      EXPECT_TRUE(found) << t->hyperlink << " on page " << pi + 1;
      ++checked;
    }
  // The loop shows that each linked text has its annotation; equal totals show that there is no
  // annotation beyond those.
  EXPECT_EQ(checked, links.size());

  // The outline: regions at the top, their customers beneath, each opening
  // the page that prints its header, at the header's top.
  const json& outline = doc["outlines"];
  ASSERT_EQ(outline.size(), 3u);
  std::vector<std::string> regions;
  for (const json& region : outline) {
    regions.push_back(region["title"]);
    ASSERT_EQ(region["kids"].size(), 20u) << region["title"];
    // The region with its first and last customer stands for the rest, since every look at a page
    // runs another program.
    for (const json& entry : {region, region["kids"][0], region["kids"][19]}) {
      const int page = entry["destpageposfrom1"];
      const std::string title = entry["title"];
      // The bookmark's title begins with "Customer ", nine characters that the header does not
      // print, so only the name after it is looked for on the page.
      const std::string shown = title.rfind("Customer ", 0) == 0 ? title.substr(9) : title;
      EXPECT_NE(quorlin::testing::pdfPageText(pdf, page).find(shown), std::string::npos) << title;
    }
    EXPECT_TRUE(region["kids"][0]["kids"].empty());
  }
  EXPECT_EQ(regions, (std::vector<std::string>{"East", "North", "South"}));
  // Customers sort as text, so North-10 comes right after North-1 and before North-2.
  EXPECT_EQ(outline[1]["kids"][1]["title"], "Customer North-10");
  // The first header sits right below the top margin.
  EXPECT_NEAR(outline[0]["dest"][3].get<double>(), (16838 - 1134) / 20.0, 0.1);

  const std::string info = quorlin::testing::run("pdfinfo '" + pdf + "'");
  // pdfinfo pads its labels to a fixed column, so the blanks are part of what is searched for.
  EXPECT_NE(info.find("Title:           Orders with links"), std::string::npos) << info;
  EXPECT_NE(info.find("Author:          Sales Office"), std::string::npos) << info;
  EXPECT_NE(info.find("CreationDate:"), std::string::npos) << info;

  // The script prints as text, and is told of once for its two rows.
  EXPECT_NE(quorlin::testing::pdfText(pdf).find("javascript:alert(1)"), std::string::npos);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_NE(warnings_[0].find("'txtSite' links to \"javascript:alert(1)\""), std::string::npos) << warnings_[0];
}

TEST_F(LinksTest, HtmlRichTextAndWorkbookLinkTheirTexts) {
  const std::string html = dir_.file("links.html"), rtf = dir_.file("links.rtf"), xls = dir_.file("links.xls");
  exporting::writeHtml(report_, html);
  exporting::writeRtf(report_, rtf);
  exporting::writeReportWorkbook(report_, xls);
  // Prints one line for each anchor: whether the file came from the Rich Text, the address, and
  // the text with its white space reduced to single blanks. Anchors are all it prints, so text
  // without a link never reaches the counts.
  const std::string script =
      "import sys, html5lib\n"
      "for path in sys.argv[1:]:\n"
      "    doc = html5lib.parse(open(path, 'rb').read(), namespaceHTMLElements=False)\n"
      "    for a in doc.iter('a'):\n"
      "        print(path.endswith('.rtf.html'), a.get('href'), ' '.join(''.join(a.itertext()).split()))\n";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before Python reads it.
  std::ofstream(dir_.file("links.py")) << script;
  const std::string fromRtf =
      quorlin::testing::convertWithLibreOffice(rtf, "html", dir_.file("lo"), ".html");
  ASSERT_FALSE(fromRtf.empty()) << "LibreOffice could not read the Rich Text";
  // The script tells the two files apart by the ending .rtf.html, which LibreOffice's output only
  // gets here.
  std::filesystem::rename(fromRtf, dir_.file("links.rtf.html"));
  std::string out;
  ASSERT_EQ(quorlin::testing::runProgram(
                {"/usr/bin/python3", dir_.file("links.py"), html, dir_.file("links.rtf.html")}, &out),
            0);
  // "False" marks the HTML writer's own file, "True" the one LibreOffice made from the Rich Text.
  // Both must give the same counts: 120 mail labels and, for one customer, two orders.
  for (const char* reader : {"False", "True"}) {
    const std::string prefix = std::string(reader) + " ";
    EXPECT_EQ(quorlin::testing::count(out, prefix + "mailto:sales@example.com Write to us\n"), 120u) << reader;
    EXPECT_EQ(quorlin::testing::count(out, prefix + "https://example.com/c/South-7 https://example.com/c/South-7\n"),
              2u)
        << reader;
    EXPECT_EQ(out.find("javascript"), std::string::npos) << out.substr(0, 2000);
  }

  const json book = quorlin::testing::readWorkbook(xls);
  EXPECT_TRUE(book["errors"].empty()) << book["errors"].dump();
  const json& sheet = book["sheets_xlrd"][0];
  // Only the sites of the 59 customers with two orders each. The mail label is the same on every
  // row and does not reach the workbook as a link.
  ASSERT_EQ(sheet["links"].size(), 118u);
  for (const json& link : sheet["links"]) {
    // Rows are keyed by their number as a string, while cells are indexed by column. The site's
    // text box links to its own value, so address and cell have to agree.
    const json& cell = sheet["rows"][std::to_string(link["row"].get<int>())][link["col"].get<int>()];
    EXPECT_EQ(link["url"], cell["v"]) << link.dump();
    EXPECT_EQ(link["type"], "url");
  }
}

TEST(Hyperlinks, OnlyWebAndMailAddressesLink) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com/a?b=1#c", "https://example.com/a?b=1#c"},
      {"  HTTP://Example.com/x  ", "http://Example.com/x"},
      {"mailto:sales@example.com?subject=Order 12", "mailto:sales@example.com?subject=Order%2012"},
      {"https://example.com/\"}{\\<ü>", "https://example.com/%22%7D%7B%5C%3C%C3%BC%3E"},
      {"javascript:alert(1)", nullptr},
      {" JavaScript:alert(1)", nullptr},
      {"file:///etc/passwd", nullptr},
      {"data:text/html,<script>", nullptr},
      {"http:page.html", nullptr},
      {"https:///nohost", nullptr},
      {"mailto:", nullptr},
      {"example.com", nullptr},
      {"", nullptr},
  };
  for (const auto& [text, want] : cases) {
    const auto got = linkTarget(text);
    if (want) EXPECT_EQ(got.value_or("(none)"), want) << text;
    else EXPECT_FALSE(got) << text << " -> " << *got;
  }
}

TEST(Hyperlinks, ImportRefusesWhatCannotLinkWithItsPlace) {
  // Turns the outcome into a text, so that a definition taken by mistake shows as "(accepted)". An
  // exception of another type is not caught and fails the test.
  const auto refusal = [](json def) -> std::string {
    try {
      parseDefinition(def);
    } catch (const DefinitionError& e) {
      return e.what();
    }
    return "(accepted)";
  };
  // Each case changes one thing in a fresh copy of the valid report, so the refusal can only come
  // from that change.
  json fixed = linkedReport();
  fixed["detail"]["controls"][1]["hyperlink"] = "javascript:alert(1)";
  json line = linkedReport();
  // The report's detail has two controls, so the line becomes controls[2], the place that the
  // message must name.
  line["detail"]["controls"].push_back({{"type", "line"}, {"width", 1000}, {"hyperlink", "https://example.com/"}});
  json syntax = linkedReport();
  // The expression ends after the operator and so cannot be parsed.
  syntax["detail"]["controls"][0]["hyperlink"] = "=[Site] &";
  json noHeader = linkedReport();
  // The customer level keeps its bookmark but loses the header whose page and position the outline
  // entry would open.
  noHeader["grouping"][1].erase("header");
  const std::pair<json, const char*> cases[] = {
      {fixed, "detail.controls[1].hyperlink must be an http, https or mailto address"},
      {line, "detail.controls[2].hyperlink belongs to text boxes and labels only"},
      {syntax, "detail.controls[0].hyperlink is not a valid expression"},
      {noHeader, "grouping[1].bookmark needs a header"},
  };
  for (const auto& [def, message] : cases) EXPECT_NE(refusal(def).find(message), std::string::npos) << refusal(def);
}

}  // namespace
}  // namespace quorlin::engine
