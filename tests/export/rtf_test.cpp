// The Rich Text writer: structure checked by rtf_check.py, text and pages as
// LibreOffice reads them.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/export/export.h"
#include "sqlite/sqlite.h"
#include "tests/export/readers.h"
#include "tests/export/report_fixture.h"
#include "tests/support/temp_dir.h"

using namespace quorlin;
using namespace quorlin::testing;
using nlohmann::json;

namespace {

// Positions of each needle in order; fails on the first that is missing or
// out of order.
void expectInOrder(const std::string& haystack, const std::vector<std::string>& needles) {
  std::size_t at = 0;
  for (const auto& n : needles) {
    const std::size_t found = haystack.find(n, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << n;
    at = found + n.size();
  }
}

// A report laid out the way the engine lays out grouped designs: columns
// across the whole printable width, right-aligned controls whose boxes
// overlap their neighbours (Price reaches into Amount), each group header a
// dark band with white text on it, and each group footer a label laid over a
// total as wide as the page.
struct BandedReport {
  pages::Pages report;
  std::vector<std::vector<std::string>> details;  // date, customer, amount
  std::vector<std::vector<std::string>> footers;  // label, total
  pages::Rect firstBand;
  pages::Color bandColor{31, 56, 100};
};

BandedReport bandedReport() {
  using namespace pages;
  BandedReport out;
  Pages& r = out.report;
  r.reportName = "rptBanded";
  r.marginLeft = r.marginRight = 1134;
  r.marginTop = 1000;
  r.marginBottom = 900;
  auto text = [](int x, int y, int w, int h, std::string s, HAlign align = HAlign::Left, bool bold = false) {
    TextItem t;
    t.rect = {x, y, w, h};
    t.text = s;
    t.lines = {s};
    t.font.pointSize = 9;
    t.font.bold = bold;
    t.align = align;
    return t;
  };
  struct Column {
    const char* label;
    int x, width;
    HAlign align;
  };
  const Column columns[] = {{"Date", 1374, 1200, HAlign::Left},    {"Customer", 2634, 2900, HAlign::Left},
                            {"Product", 5634, 2200, HAlign::Left}, {"Qty", 7834, 650, HAlign::Right},
                            {"Price", 8484, 900, HAlign::Right},   {"Amount", 9172, 1600, HAlign::Right}};
  const int bottomLimit = 16838 - 900 - 600;
  int y = 0;
  auto newPage = [&] {
    r.pages.push_back(Page{});
    y = 1000;
    for (const Column& c : columns) r.pages.back().items.push_back(text(c.x, y, c.width, 280, c.label, c.align, true));
    r.pages.back().items.push_back(LineItem{1134, y + 310, 10772, y + 310, {0, 0, 0}, 20});
    y += 460;
  };
  newPage();
  int n = 0;
  for (const char* region : {"West", "North"}) {
    if (y + 620 > bottomLimit) newPage();
    auto& items = r.pages.back().items;
    const Rect band{1134, y, 9638, 360};
    if (out.details.empty()) out.firstBand = band;
    items.push_back(BoxItem{band, out.bandColor, std::nullopt, 15});
    TextItem head = text(1194, y + 20, 6000, 320, std::string(region) + " region", HAlign::Left, true);
    head.font.pointSize = 11;
    head.color = {255, 255, 255};
    items.push_back(head);
    y += 460;
    double total = 0;
    for (int k = 0; k < 40; ++k, ++n) {
      if (y + 260 > bottomLimit) newPage();
      const std::string date = formatDate(46032 + n), customer = "Customer " + std::to_string(n + 1),
                        amount = "$" + formatAmount(1000 + n * 37.25);
      const std::string cells[] = {date, customer, "Oak board 2m", std::to_string(n % 40 + 1), "18.50", amount};
      for (std::size_t c = 0; c < 6; ++c) {
        r.pages.back().items.push_back(text(columns[c].x, y, columns[c].width, 260, cells[c], columns[c].align));
      }
      out.details.push_back({date, customer, amount});
      total += 1000 + n * 37.25;
      y += 260;
    }
    const std::string label = std::string("Subtotal ") + region, sum = "$" + formatAmount(total);
    r.pages.back().items.push_back(text(1134, y, 9638, 280, sum, HAlign::Right, true));
    r.pages.back().items.push_back(text(2634, y, 3000, 280, label));
    out.footers.push_back({label, sum});
    y += 360;
  }
  for (std::size_t p = 0; p < r.pages.size(); ++p) {
    const std::string s = "Page " + std::to_string(p + 1) + " of " + std::to_string(r.pages.size());
    r.pages[p].items.push_back(text(5972, 15664, 4800, 260, s, HAlign::Right));
  }
  return out;
}

// The pixels of an area of a PDF page, rendered by pdftoppm as PPM (P6).
struct Pixels {
  int width = 0, height = 0;
  std::string rgb;
};

Pixels renderArea(const std::string& pdf, int page, const pages::Rect& twips, int dpi, const std::string& stem) {
  auto px = [dpi](int t) { return std::to_string(t * dpi / 1440); };
  const std::string p = std::to_string(page);
  runProgram({"/usr/bin/pdftoppm", "-r", std::to_string(dpi), "-f", p, "-l", p, "-singlefile", "-x", px(twips.x),
              "-y", px(twips.y), "-W", px(twips.width), "-H", px(twips.height), pdf, stem},
             nullptr);
  const std::string data = readFile(stem + ".ppm");
  std::istringstream in(data);
  std::string magic;
  int maxValue = 0;
  Pixels out;
  in >> magic >> out.width >> out.height >> maxValue;
  in.get();
  if (magic != "P6" || maxValue != 255) return {};
  out.rgb = data.substr(static_cast<std::size_t>(in.tellg()));
  return out;
}

}  // namespace

TEST(RtfEscape, EscapesControlCharactersAndEverythingPastAscii) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain", "plain"},
      {"a\\b{c}d", "a\\\\b\\{c\\}d"},
      {"é", "\\u233\\'e9"},  // in Windows-1252: readers without Unicode show it
      {"€Œ", "\\u8364\\'80\\u338\\'8c"},
      {"őŁ", "\\u337o\\u321L"},              // not in Windows-1252: the base letter
      {"Ω", "\\u937?"},
      {"東京", "\\u26481?\\u20140?"},
      {"\xEF\xBF\xBD", "\\u-3?"},           // U+FFFD is above 32767: negative
      {"😀", "\\u-10179?\\u-8704?"},        // U+1F600 as a surrogate pair
      {"a\tb\nc\x01", "a\\tab b\\line c"},
      {"\xC3", "\\u-3?"},                   // a broken sequence becomes U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(exporting::rtfEscape(c.in), c.want) << c.in;
}

TEST(Rtf, GroupedReportIsWellFormedWithOneTableRowPerLine) {
  TempDir dir;
  const auto report = salesReport(sampleSales(150));
  ASSERT_GT(report.pages.size(), 2u);
  const std::string path = dir.file("Report7.rtf");
  exporting::writeRtf(report, path);

  json found = runChecker("rtf_check.py", path);
  EXPECT_TRUE(found["errors"].empty()) << found["errors"].dump(1);
  EXPECT_EQ(found["page_breaks"], report.pages.size() - 1);
  EXPECT_EQ(found["settings"]["paperw"], 11906);
  EXPECT_EQ(found["settings"]["paperh"], 16838);
  EXPECT_EQ(found["settings"]["margl"], 1440);
  EXPECT_EQ(found["settings"]["margt"], 1440);
  // 150 details, 4 group headers and footers, the title, a page header and a
  // page footer per page, the grand total.
  EXPECT_EQ(found["rows"], 150 + 4 * 2 + 1 + 2 * report.pages.size() + 1);

  const std::string rtf = readFile(path);
  EXPECT_NE(rtf.find("\\u26481?\\u20140? Trading"), std::string::npos);
  EXPECT_NE(rtf.find("\\u-10179?\\u-8704? Emoji"), std::string::npos);
  EXPECT_NE(rtf.find("\\u338\\'8cuvre \\{brace\\} \\\\ back"), std::string::npos);
  EXPECT_NE(rtf.find("\\b\\cf"), std::string::npos);    // bold labels
  EXPECT_NE(rtf.find("\\qr"), std::string::npos);       // right-aligned amounts
  EXPECT_NE(rtf.find("\\shpinst"), std::string::npos);  // the rule and the boxes
}

TEST(Rtf, LibreOfficeReadsTheTextInOrderOnePagePerReportPage) {
  TempDir dir;
  const auto rows = sampleSales(150);
  const auto report = salesReport(rows);
  const std::string path = dir.file("Report8.rtf");
  exporting::writeRtf(report, path);

  const std::string txt = convertWithLibreOffice(path, "txt:Text (encoded):UTF8", dir.path(), ".txt");
  ASSERT_FALSE(txt.empty()) << "LibreOffice could not read the file";
  const std::string text = readFile(txt);
  double east = 0, grand = 0;
  std::vector<std::string> order = {"Sales by Region", "Customer", "Sold", "Amount", "Region: East"};
  for (const auto& r : rows) {
    if (r.region != rows.front().region) break;
    order.push_back(r.customer);
    order.push_back(formatDate(r.soldSerial));
    order.push_back(formatAmount(r.amount));
    east += r.amount;
  }
  for (const auto& r : rows) grand += r.amount;
  order.insert(order.end(), {"Total East", formatAmount(east), "Region: North"});
  expectInOrder(text, order);
  expectInOrder(text, {"Region: West", "Total West", "Grand total", formatAmount(grand),
                       "Page " + std::to_string(report.pages.size()) + " of "});
  for (const char* s : {"Müller & Söhne 1", "東京 Trading 2", "Œuvre {brace} \\ back 3",
                        "<script>alert(1)</script> 4", "😀 Emoji Inc 6"}) {
    EXPECT_NE(text.find(s), std::string::npos) << s;
  }

  const std::string pdf = convertWithLibreOffice(path, "pdf", dir.path(), ".pdf");
  ASSERT_FALSE(pdf.empty());
  std::string info;
  runProgram({"/usr/bin/pdfinfo", pdf}, &info);
  const std::size_t at = info.find("Pages:");
  ASSERT_NE(at, std::string::npos) << info;
  EXPECT_EQ(std::stoul(info.substr(at + 6)), report.pages.size()) << info;
  EXPECT_NE(info.find("595.304 x 841.89 pts (A4)"), std::string::npos) << info;
}

// Word processors reflow what they cannot place: a row wider than the text
// area wraps its last cell, a drawn box hides the text laid on it. LibreOffice
// must print the report's pages as laid out.
TEST(Rtf, LibreOfficeKeepsRowsOnTheirLinesAndBandTextVisible) {
  TempDir dir;
  const BandedReport banded = bandedReport();
  ASSERT_EQ(banded.report.pages.size(), 2u);
  const std::string path = dir.file("Report9.rtf");
  exporting::writeRtf(banded.report, path);
  EXPECT_TRUE(runChecker("rtf_check.py", path)["errors"].empty());

  const std::string pdf = convertWithLibreOffice(path, "pdf", dir.path(), ".pdf");
  ASSERT_FALSE(pdf.empty()) << "LibreOffice could not read the file";
  std::string info;
  runProgram({"/usr/bin/pdfinfo", pdf}, &info);
  const std::size_t at = info.find("Pages:");
  ASSERT_NE(at, std::string::npos) << info;
  EXPECT_EQ(std::stoul(info.substr(at + 6)), banded.report.pages.size()) << info;

  std::string text;
  runProgram({"/usr/bin/pdftotext", "-layout", pdf, "-"}, &text);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::size_t from = 0;
  for (const auto& d : banded.details) {
    // Date, customer and amount on one line, the rows in order.
    const std::regex row(d[0] + " +" + d[1] + " .* \\" + d[2] + "$");
    std::size_t k = from;
    while (k < lines.size() && !std::regex_search(lines[k], row)) ++k;
    ASSERT_LT(k, lines.size()) << "no line holds " << d[0] << " " << d[1] << " " << d[2] << " in order:\n" << text;
    from = k + 1;
  }
  for (const auto& f : banded.footers) {
    const std::regex footer(f[0] + " +\\" + f[1] + "$");
    const bool found =
        std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_search(l, footer); });
    EXPECT_TRUE(found) << "no line holds " << f[0] << " " << f[1];
  }
  EXPECT_NE(text.find("West region"), std::string::npos);
  EXPECT_NE(text.find("North region"), std::string::npos);

  // The header band is shaded in its own colour with its white text in front.
  const pages::Rect band = banded.firstBand;
  const Pixels pixels = renderArea(pdf, 1, {band.x + 30, band.y + 30, band.width - 60, band.height - 60}, 144,
                                   dir.file("band"));
  ASSERT_GT(pixels.width * pixels.height, 0);
  int shaded = 0, light = 0;
  const pages::Color fill = banded.bandColor;
  for (std::size_t i = 0; i + 2 < pixels.rgb.size(); i += 3) {
    const int r = static_cast<unsigned char>(pixels.rgb[i]), g = static_cast<unsigned char>(pixels.rgb[i + 1]),
              b = static_cast<unsigned char>(pixels.rgb[i + 2]);
    if (std::abs(r - fill.r) < 24 && std::abs(g - fill.g) < 24 && std::abs(b - fill.b) < 24) ++shaded;
    if (r > 200 && g > 200 && b > 200) ++light;
  }
  const int all = pixels.width * pixels.height;
  EXPECT_GT(shaded, all * 3 / 4) << "the band is not shaded in its colour";
  EXPECT_GT(light, all / 100) << "the band's text is hidden";
}

// Arabic, Hebrew and Japanese as LibreOffice prints the Rich Text: at the
// report's size (not its 12 pt default for right-to-left text), in the PDF's
// CJK face, and where the PDF has them, flush with the Latin text of the same
// alignment.
TEST(Rtf, LibreOfficePrintsRightToLeftTextAtTheReportsSizeAndPlace) {
  TempDir dir;
  pages::Pages report;
  report.reportName = "rptScripts";
  pages::Page page;
  const char* const texts[] = {"Total 2024", "العربية 2024", "עברית abc", "日本語 2024"};
  int y = 1440;
  for (const pages::HAlign align : {pages::HAlign::Left, pages::HAlign::Right}) {
    for (const char* s : texts) {
      pages::TextItem t;
      t.rect = {align == pages::HAlign::Left ? 1440 : 5000, y, 3000, 300};
      t.text = s;
      t.lines = {s};
      t.font.pointSize = 9;
      t.align = align;
      page.items.push_back(t);
      y += 400;
    }
  }
  report.pages.push_back(page);
  const std::string path = dir.file("scripts.rtf");
  exporting::writeRtf(report, path);
  const std::string rtf = readFile(path);
  EXPECT_NE(rtf.find("\\rtlpar"), std::string::npos);
  EXPECT_NE(rtf.find("\\ltrpar"), std::string::npos);
  EXPECT_EQ(rtf.find("\\afs24"), std::string::npos);
  EXPECT_NE(rtf.find("\\afs18"), std::string::npos);

  const std::string pdf = convertWithLibreOffice(path, "pdf", dir.path(), ".pdf");
  ASSERT_FALSE(pdf.empty()) << "LibreOffice could not read the file";
  std::string boxes;
  runProgram({"/usr/bin/pdftotext", "-bbox", pdf, "-"}, &boxes);
  // Each text is one line of the page: its left and right ends and its height.
  struct Line {
    double left = 1e9, right = 0, height = 0;
  };
  std::map<long, Line> lines;  // by baseline
  const std::regex word(R"re(xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)")re");
  for (auto it = std::sregex_iterator(boxes.begin(), boxes.end(), word); it != std::sregex_iterator(); ++it) {
    const double x0 = std::stod((*it)[1]), y0 = std::stod((*it)[2]), x1 = std::stod((*it)[3]), y1 = std::stod((*it)[4]);
    Line& l = lines[std::lround(y1)];
    l.left = std::min(l.left, x0);
    l.right = std::max(l.right, x1);
    l.height = std::max(l.height, y1 - y0);
  }
  const std::size_t n = std::size(texts);
  ASSERT_EQ(lines.size(), 2 * n) << boxes;
  std::vector<Line> byY;
  for (const auto& [baseline, l] : lines) byY.push_back(l);
  for (std::size_t k = 0; k < byY.size(); ++k) {
    EXPECT_NEAR(byY[k].height, byY[0].height, 0.3) << texts[k % n];
    if (k < n) EXPECT_NEAR(byY[k].left, byY[0].left, 1.0) << texts[k];
    else EXPECT_NEAR(byY[k].right, byY[n].right, 1.0) << texts[k - n];
  }
  std::string fonts;
  runProgram({"/usr/bin/pdffonts", pdf}, &fonts);
  EXPECT_NE(fonts.find("NotoSansCJK"), std::string::npos) << fonts;
}

namespace {

struct Word {
  std::string text;
  double x0, y0, x1, y1;  // points from the page's top left
};

std::vector<Word> pdfWords(const std::string& pdf) {
  std::string xml;
  runProgram({"/usr/bin/pdftotext", "-bbox", pdf, "-"}, &xml);
  std::vector<Word> words;
  const std::regex word(R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
  for (std::sregex_iterator it(xml.begin(), xml.end(), word), end; it != end; ++it)
    words.push_back({(*it)[5], std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])});
  return words;
}

// What a pixel shows, roughly: a series' colour, text ink, or neither.
enum class Ink { None, First, Second, Dark };
Ink inkOf(const Pixels& p, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * p.width + x) * 3;
  const int r = static_cast<unsigned char>(p.rgb[i]), g = static_cast<unsigned char>(p.rgb[i + 1]),
            b = static_cast<unsigned char>(p.rgb[i + 2]);
  auto near = [&](int cr, int cg, int cb) { return std::abs(r - cr) + std::abs(g - cg) + std::abs(b - cb) < 60; };
  if (near(0x2f, 0x5d, 0x9e)) return Ink::First;
  if (near(0xe0, 0x7b, 0x26)) return Ink::Second;
  if (r < 90 && g < 90 && b < 90) return Ink::Dark;
  return Ink::None;
}

}  // namespace

// Charts printed by LibreOffice from the Rich Text as the engine's PDF
// prints them: a backdrop under two series with negative values, bars with
// their labels beside them, a line chart's markers with labels near them.
// Every label is where the PDF has it (a reader widens a table's shorter
// rows to its widest, which moved right-aligned labels to the chart's edge),
// visible (not under a drawing), and the bars and markers have the PDF's
// shapes (a label's shading would notch or grow them).
TEST(Rtf, LibreOfficeDrawsChartsAsThePdfDoes) {
  TempDir dir;
  const std::string db = dir.file("charts.sqlite");
  {
    sqlite::Database d(db, sqlite::OpenMode::Create);
    d.exec("CREATE TABLE tblMonths (Month TEXT, Sales REAL, Costs REAL);"
           "INSERT INTO tblMonths VALUES ('Jan', 12, 10), ('Feb', 15, -4), ('Mar', 11, 9), ('Apr', 18, 14),"
           " ('May', -6, 12), ('Jun', 22, 17), ('Jul', 19, 21), ('Aug', 24, -8), ('Sep', 17, 13), ('Oct', 21, 16),"
           " ('Nov', 16, 18), ('Dec', 26, 20)");
  }
  const std::string source = "SELECT Month, Sales, Costs FROM tblMonths";
  auto chart = [&](const char* type, int left, int top, int width, int height) {
    return json{{"type", "chart"}, {"name", std::string("ch") + type}, {"chartType", type}, {"rowSource", source},
                {"left", left},    {"top", top},                       {"width", width},    {"height", height}};
  };
  json column = chart("column", 0, 0, 9500, 3200);
  column["backColor"] = "#F0F0F0";
  column["borderColor"] = "#000000";
  const json def = {{"name", "rptCharts"},
                    {"recordSource", "tblMonths"},
                    {"reportHeader",
                     {{"height", 7000},
                      {"controls", {column, chart("bar", 0, 3400, 4600, 3500), chart("line", 4900, 3400, 4600, 3500)}}}}};
  const std::string file = dir.file("charts.json");
  std::ofstream(file) << def.dump();
  ASSERT_EQ(runProgram({QUORLIN_TOOL, "report", "import", db, file}, nullptr), 0);
  const std::string pdf = dir.file("engine.pdf"), rtf = dir.file("charts.rtf");
  ASSERT_EQ(runProgram({QUORLIN_TOOL, "report", "render", db, "rptCharts", pdf}, nullptr), 0);
  ASSERT_EQ(runProgram({QUORLIN_TOOL, "report", "render", db, "rptCharts", rtf}, nullptr), 0);
  const std::string printed = convertWithLibreOffice(rtf, "pdf", dir.path(), ".pdf");
  ASSERT_FALSE(printed.empty()) << "LibreOffice could not read the file";

  const std::vector<Word> want = pdfWords(pdf), got = pdfWords(printed);
  ASSERT_GT(want.size(), 60u);
  constexpr int kDpi = 72;  // a pixel a point
  const pages::Rect area{0, 0, 11906, 8500};
  const Pixels mine = renderArea(pdf, 1, area, kDpi, dir.file("mine")),
               theirs = renderArea(printed, 1, area, kDpi, dir.file("theirs"));
  ASSERT_EQ(mine.width * mine.height, theirs.width * theirs.height);
  ASSERT_GT(mine.width * mine.height, 0);
  std::vector<bool> matched(got.size(), false);
  for (const Word& w : want) {
    std::size_t best = got.size();
    double distance = 1e9;
    for (std::size_t k = 0; k < got.size(); ++k) {
      const double d = std::abs(got[k].x0 - w.x0) + std::abs(got[k].y0 - w.y0);
      if (!matched[k] && got[k].text == w.text && d < distance) best = k, distance = d;
    }
    ASSERT_LT(best, got.size()) << "'" << w.text << "' is missing";
    matched[best] = true;
    EXPECT_LT(distance, 3.0) << "'" << w.text << "' at " << w.x0 << "," << w.y0 << " prints at " << got[best].x0
                             << "," << got[best].y0;
    int dark = 0;
    const Word& g = got[best];
    for (int y = static_cast<int>(g.y0); y <= static_cast<int>(g.y1) && y < theirs.height; ++y)
      for (int x = static_cast<int>(g.x0); x <= static_cast<int>(g.x1) && x < theirs.width; ++x)
        dark += inkOf(theirs, x, y) == Ink::Dark;
    EXPECT_GT(dark, 3) << "'" << w.text << "' at " << g.x0 << "," << g.y0 << " is hidden";
  }
  // A series' pixel with no pixel of its colour next to it in the other
  // image: a bar or marker grown, notched or missing (antialiased edges
  // move a pixel at most).
  auto strays = [](const Pixels& a, const Pixels& b) {
    int n = 0;
    for (int y = 1; y + 1 < a.height; ++y)
      for (int x = 1; x + 1 < a.width; ++x) {
        const Ink ink = inkOf(a, x, y);
        if (ink != Ink::First && ink != Ink::Second) continue;
        bool near = false;
        for (int dy = -1; dy <= 1 && !near; ++dy)
          for (int dx = -1; dx <= 1 && !near; ++dx) near = inkOf(b, x + dx, y + dy) == ink;
        n += !near;
      }
    return n;
  };
  EXPECT_LT(strays(mine, theirs), 20) << "the PDF's bars are not all in LibreOffice's print";
  EXPECT_LT(strays(theirs, mine), 20) << "LibreOffice's print has bar colour where the PDF has none";
}
