// The HTML writer, read by html5lib (and printed by Chromium where installed).
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "engine/export/export.h"
#include "tests/export/readers.h"
#include "tests/export/report_fixture.h"
#include "tests/support/temp_dir.h"

using namespace quorlin;
using namespace quorlin::testing;
using nlohmann::json;

namespace {

// Page layouts, taken from the sales fixture or built by hand, are written as HTML and read back
// as JSON from a checker script. The texts of a layout are gathered in item order, skipping items
// of other kinds, to be compared with what the parser found on the same page. Further tests feed
// in markup as data, print the file to PDF to count its pages, and look up the CSS rule behind a
// text to check its padding and border.
std::vector<std::string> textsOf(const pages::Page& page) {
  std::vector<std::string> texts;
  for (const auto& item : page.items) {
    if (const auto* t = std::get_if<pages::TextItem>(&item)) texts.push_back(t->text);
  }
  return texts;
}

}  // namespace

TEST(Html, EveryPageWithEveryTextInOrderParsesCleanly) {
  TempDir dir;
  const auto report = salesReport(sampleSales(150));
  const std::string path = dir.file("Report2.htm");
  exporting::writeHtml(report, path);

  json found = runChecker("html_check.py", path);
  EXPECT_TRUE(found["errors"].empty()) << found["errors"].dump(1);
  EXPECT_TRUE(found["charset"]);
  EXPECT_EQ(found["title"], "Sales by Region");
  EXPECT_TRUE(found["injected"].empty()) << found["injected"].dump();  // "<script>alert(1)</script> 4" stays text
  // Stops the test on a mismatch, because the loop below indexes the found pages by the report's
  // page numbers.
  ASSERT_EQ(found["pages"].size(), report.pages.size());
  for (std::size_t p = 0; p < report.pages.size(); ++p) {
    // An A4 page of 11906 x 16838 twips, at 20 twips to the point.
    EXPECT_EQ(found["pages"][p]["style"], "width:595.3pt;height:841.9pt");
    EXPECT_EQ(found["pages"][p]["texts"].get<std::vector<std::string>>(), textsOf(report.pages[p])) << "page " << p;
  }
  const std::string style = found["style"];
  EXPECT_NE(style.find("@page { size: 595.3pt 841.9pt; margin: 0; }"), std::string::npos);
  EXPECT_NE(style.find("break-after: page"), std::string::npos);
  const std::string html = readFile(path);
  // Line coordinates stay in twips (1440 is one inch), unlike the boxes, which are placed in
  // points.
  EXPECT_NE(html.find("<line x1=\"1440\""), std::string::npos);  // the rule under the page header
  EXPECT_NE(html.find("left:335pt;top:131pt;width:90pt;height:12pt"), std::string::npos);  // twips as points
}

TEST(Html, HostileValuesStayText) {
  TempDir dir;
  pages::Pages report;
  // Tries to end the title element early; the parsed title must come back equal to this whole
  // string.
  report.caption = "</title><script>alert('t')</script>";
  pages::Page page;
  // The literal with control characters is split because a hex escape takes every hex digit after
  // it: the c of "control" or "chars" would otherwise join the escape.
  const char* values[] = {"</div><script>alert(1)</script>", "a \"quoted\" & 'single' <b>bold</b>",
                          "bad\x01" "control\x7f" "chars", "<!-- comment --> ]]> <![CDATA[x]]>"};
  int y = 1440;
  for (const char* v : values) {
    pages::TextItem t;
    t.rect = {1440, y, 6000, 300};
    t.text = v;
    // The family name tries to close its CSS rule and open one that hides the body, which the last
    // check of this test looks for.
    t.font.family = "Arial; } body { display:none } .x {";
    page.items.push_back(t);
    y += 400;
  }
  report.pages.push_back(page);
  const std::string path = dir.file("hostile.htm");
  exporting::writeHtml(report, path);

  json found = runChecker("html_check.py", path);
  EXPECT_TRUE(found["errors"].empty()) << found["errors"].dump(1);
  EXPECT_TRUE(found["injected"].empty()) << found["injected"].dump();
  EXPECT_EQ(found["title"], report.caption);
  // Markup comes back character for character; only the control characters 0x01 and 0x7f are
  // dropped.
  const std::vector<std::string> want = {values[0], values[1], "badcontrolchars", values[3]};
  EXPECT_EQ(found["pages"][0]["texts"].get<std::vector<std::string>>(), want);
  EXPECT_EQ(std::string(found["style"]).find("display:none"), std::string::npos);
}

TEST(Html, PrintsOnePrintedPagePerReportPage) {
  TempDir dir;
  const auto report = salesReport(sampleSales(150));
  const std::string path = dir.file("print.htm");
  exporting::writeHtml(report, path);
  const std::string pdf = dir.file("print.pdf");
  printWithChromium(path, pdf, dir.path());
  std::string info;
  ASSERT_EQ(runProgram({"/usr/bin/pdfinfo", pdf}, &info), 0);
  const std::size_t at = info.find("Pages:");
  ASSERT_NE(at, std::string::npos) << info;
  // Skips the six characters of "Pages:"; stoul then passes over the padding blanks before the
  // number.
  EXPECT_EQ(std::stoul(info.substr(at + 6)), report.pages.size());
  std::string text;
  // Extracts the second printed page alone, so finding its own page number there shows that the
  // breaks fall where the report's pages end, not just that the total agrees.
  runProgram({"/usr/bin/pdftotext", "-f", "2", "-l", "2", pdf, "-"}, &text);
  EXPECT_NE(text.find("Page 2 of " + std::to_string(report.pages.size())), std::string::npos) << text;
}

namespace {

// The CSS rule of a text's class ("t s3" -> the rule of .s3).
std::string ruleOf(const json& found, std::size_t text) {
  const std::string cls = found["pages"][0]["classes"][text];
  const std::string style = found["style"];
  // For "t s3" this gives ".s3 { "; the blank and brace keep it from matching a longer name such
  // as .s30.
  const std::string open = "." + cls.substr(cls.find(' ') + 1) + " { ";
  const std::size_t at = style.find(open);
  // An empty rule makes the caller's search fail as an ordinary expectation.
  if (at == std::string::npos) return {};
  const std::size_t begin = at + open.size();
  return style.substr(begin, style.find(" }", begin) - begin);
}

}  // namespace

// Texts keep the layout's insets, so boxes side by side do not run their
// texts together, and a border's width is its own: with the border inside
// the box, the inset less the border keeps the text where the PDF has it.
TEST(Html, KeepsTheTextInsetsAndBorderWidthsAndDeclaresItsLanguage) {
  TempDir dir;
  pages::Pages report;
  pages::Page page;
  struct Case {
    std::optional<pages::Color> border;
    int width;
    const char* css;
  };
  // Without a border the insets are 0.75pt above and below and 1.5pt at the sides. A border takes
  // its width from both, never below zero: 15 twips is 0.75pt and leaves 0 and 0.75pt, 20 twips is
  // 1pt and leaves 0 and 0.5pt, and 80 twips is 4pt and leaves nothing. The first case has a width
  // but no colour, so its width must have no effect.
  const Case cases[] = {
      {std::nullopt, 15, ";padding:0.75pt 1.5pt"},
      {pages::Color{0, 0, 0}, 15, ";border:0.75pt solid #000000;padding:0pt 0.75pt"},
      {pages::Color{0x1f, 0x38, 0x64}, 20, ";border:1pt solid #1f3864;padding:0pt 0.5pt"},
      {pages::Color{0xff, 0, 0}, 80, ";border:4pt solid #ff0000;padding:0pt 0pt"},
  };
  int x = 1440;
  for (const auto& c : cases) {
    pages::TextItem t;
    t.rect = {x, 1440, 1200, 300};
    t.text = "12.50";
    t.border = c.border;
    t.borderWidthTwips = c.width;
    page.items.push_back(t);
    x += 1200;  // boxes touching, as in a row of figures
  }
  report.pages.push_back(page);
  const std::string path = dir.file("insets.htm");
  exporting::writeHtml(report, path);

  const json found = runChecker("html_check.py", path);
  EXPECT_TRUE(found["errors"].empty()) << found["errors"].dump(1);
  EXPECT_EQ(found["lang"], "en");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // All the texts are the same, so a case is matched to its rule by position alone: items must
    // be added in the order of the cases.
    const std::string rule = ruleOf(found, i);
    EXPECT_NE(rule.find(cases[i].css), std::string::npos) << rule;
  }
}
