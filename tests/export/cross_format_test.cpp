// Every format tells the same story: the shipped reports and a stress
// fixture, each laid out once and written as PDF, Rich Text, HTML, workbook
// and snapshot, then read back by independent readers (pdftotext, LibreOffice,
// html5lib, xlrd with the cells shown through their number formats, the
// snapshot reader). Every text and figure the layout printed must come back
// from each of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <QColor>
#include <QImage>

#include "engine/app/application.h"
#include "engine/data/requester_db.h"
#include "engine/formats/formats.h"
#include "engine/render/snapshot.h"
#include "sqlite/sqlite.h"
#include "tests/export/readers.h"
#include "tests/support/temp_dir.h"

using namespace quorlin;
using namespace quorlin::testing;
using nlohmann::json;

namespace {

// Scripts of every kind, numbers at both ends of the scale, Nulls, dates on
// both sides of 1900 and past 2038, and a note of 2,000 characters.
const char* const kStressSchema = R"sql(
CREATE TABLE tblStress(Id INTEGER, Name TEXT, Script TEXT, Amount REAL, Tiny REAL, Born DATE, Flag INTEGER, Note TEXT);
CREATE VIEW qryStress AS SELECT * FROM tblStress ORDER BY Id;
INSERT INTO tblStress VALUES
 (1, 'Ångström Émile Ödön', 'Latin', 1234.5, 0.0000001, '1850-03-01', 1, NULL),
 (2, 'Ελληνικά Ωμέγα', 'Greek', -1234.5, -0.0000000025, '1900-01-01', 0, 'Σύντομο'),
 (3, 'Алексей Ярослав', 'Cyrillic', 0, NULL, '1900-02-28', -1, 'Борис'),
 (4, '中文 日本語 한국어', 'CJK', 1000000000000000, 1e300, '2038-01-20', 1, '漢字かな'),
 (5, 'العربية لغة', 'Arabic', 12286367.31, 5e-324, '2099-12-31', 0, 'مرحبا'),
 (6, 'עברית שפה', 'Hebrew', -0.005, 42, '1899-12-30', 1, 'שלום'),
 (7, 'Emoji 😀 🎉', 'Emoji', NULL, NULL, NULL, NULL, '🚀 ✨'),
 (8, 'Long note', 'Latin', 1.005, 9.999, '2024-05-01', 0, NULL);
)sql";

// The page header's labels and the detail's first row share left edges and widths, each column
// starting where the one before ends: 2600, 3600, 5300, 6600, 7900. The note lies below at 300 and
// may grow, which the 2,000 characters of row 8 need. Nz gives row 1, whose note is Null, the text
// "(none)" to look for; an empty text would not be compared at all.
const char* const kStressReport = R"json({
  "name": "rptStress", "caption": "Stress", "recordSource": "qryStress",
  "paper": {"size": "A4", "orientation": "portrait"},
  "margins": {"left": 1000, "top": 1000, "right": 1000, "bottom": 1000},
  "font": {"name": "Arial", "size": 9},
  "pageHeader": {"height": 320, "controls": [
    {"type": "label", "name": "lblName", "left": 0, "top": 0, "width": 2600, "height": 280, "caption": "Name"},
    {"type": "label", "name": "lblScript", "left": 2600, "top": 0, "width": 1000, "height": 280, "caption": "Script"},
    {"type": "label", "name": "lblAmount", "left": 3600, "top": 0, "width": 1700, "height": 280, "caption": "Amount"},
    {"type": "label", "name": "lblTiny", "left": 5300, "top": 0, "width": 1300, "height": 280, "caption": "Tiny"},
    {"type": "label", "name": "lblBorn", "left": 6600, "top": 0, "width": 1300, "height": 280, "caption": "Born"},
    {"type": "label", "name": "lblFlag", "left": 7900, "top": 0, "width": 800, "height": 280, "caption": "Flag"}]},
  "detail": {"height": 580, "controls": [
    {"type": "textBox", "name": "Name", "left": 0, "top": 0, "width": 2600, "height": 280, "controlSource": "Name"},
    {"type": "textBox", "name": "Script", "left": 2600, "top": 0, "width": 1000, "height": 280, "controlSource": "Script"},
    {"type": "textBox", "name": "Amount", "left": 3600, "top": 0, "width": 1700, "height": 280, "controlSource": "Amount", "format": "Currency"},
    {"type": "textBox", "name": "Tiny", "left": 5300, "top": 0, "width": 1300, "height": 280, "controlSource": "Tiny", "format": "Scientific"},
    {"type": "textBox", "name": "Born", "left": 6600, "top": 0, "width": 1300, "height": 280, "controlSource": "Born", "format": "Short Date"},
    {"type": "textBox", "name": "Flag", "left": 7900, "top": 0, "width": 800, "height": 280, "controlSource": "Flag", "format": "Yes/No"},
    {"type": "textBox", "name": "Note", "left": 0, "top": 300, "width": 8700, "height": 280, "controlSource": "=Nz([Note], \"(none)\")", "canGrow": true}]},
  "reportFooter": {"height": 360, "controls": [
    {"type": "label", "name": "lblTotal", "left": 0, "top": 60, "width": 2600, "height": 280, "caption": "Total"},
    {"type": "textBox", "name": "txtCount", "left": 2600, "top": 60, "width": 1000, "height": 280, "controlSource": "=Count(*)"},
    {"type": "textBox", "name": "txtTotal", "left": 3600, "top": 60, "width": 1700, "height": 280, "controlSource": "=Sum([Amount])", "format": "Currency"}]}
})json";

// The words are numbered so that a lost or repeated stretch of the note cannot match. The last
// word added is "word263 ", which makes 2,002 characters; the cut to 2,000 leaves "word26" at the
// end. All of it is ASCII, so the cut cannot split a character.
std::string longNote() {
  std::string note;
  for (int i = 0; note.size() < 2000; ++i) note += "word" + std::to_string(i) + " ";
  note.resize(2000);
  return note;
}

// What no reader shows yet because another item of the same work is not
// merged: the reason, or "" when the text must come back. Today every text
// must come back from every format.
std::string knownGap(const std::string&, bool, bool, const std::string&) { return {}; }

// Drops blanks and line ends, because each reader breaks lines and spaces columns in its own way.
// Both sides of a comparison must go through it. Working byte by byte is sound for UTF-8, where no
// byte of a longer character equals an ASCII one.
std::string squeeze(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t' && c != '\f') out += c;
  return out;
}

// One printed control and what a reader has to find of it. The flags steer the comparison:
// inWorkbook limits what the XLS pass asks for, while figure and wraps are only handed to
// knownGap.
struct Expected {
  std::string text;
  bool figure = false;  // a number or a date
  bool wraps = false;   // layout broke it over lines or cut it
  bool inWorkbook = false;
};

// All that compare needs for one report. A multiset holds the cells because equal texts count: two
// rows that print "Latin" need two cells.
struct Rendered {
  std::vector<Expected> expected;
  std::map<std::string, std::string> pageText;  // PDF, RTF, HTM: the document's text, squeezed
  std::multiset<std::string> cells;             // every cell of the workbook as shown
  std::string workbookErrors;
  pages::Pages laidOut, snapshot;
};

// Walks the bands for the texts, since they carry the typed value and the section, then looks at
// the page items to learn how much of each text was really shown.
std::vector<Expected> expectedTexts(const pages::Pages& report) {
  std::vector<Expected> out;
  for (const pages::BandRecord& band : report.bands) {
    for (const pages::BandControl& c : band.controls) {
      // A control that prints nothing, such as a Null amount, leaves nothing to search for; an
      // empty string would be found in any document.
      if (c.formatted.empty()) continue;
      Expected e;
      e.text = c.formatted;
      e.figure = std::holds_alternative<double>(c.value) || std::holds_alternative<pages::DateValue>(c.value);
      // The workbook is asked only for data: labels and everything in the page header, page footer
      // and report header are left out. For the stress report that leaves the detail's fields and
      // the footer's count and total.
      e.inWorkbook = !c.isLabel && band.section != pages::SectionKind::PageHeader &&
                     band.section != pages::SectionKind::PageFooter && band.section != pages::SectionKind::ReportHeader;
      // The page item that shows it, and whether all of it fits there.
      bool found = false;
      // Only the band's own page is searched, and the first item with the same text is taken.
      // Items are matched by text, not by control, so two controls with equal texts on one page
      // are both judged by the first.
      for (const pages::Item& item : report.pages[static_cast<std::size_t>(band.page)].items) {
        const auto* t = std::get_if<pages::TextItem>(&item);
        if (!t || t->text != c.formatted) continue;
        std::string shown;
        for (const std::string& line : t->lines) shown += line;
        // A figure keeps its full text as the expectation even when its lines show less, so a cut
        // number must still come back whole from every format. Spaces are ignored, as breaking a
        // line may drop one.
        e.wraps = e.figure && (t->lines.size() > 1 || squeeze(shown) != squeeze(c.formatted));
        // For other texts the expectation shrinks to the lines that layout kept. A text that
        // merely wraps, with nothing lost, keeps its original form and its spaces, which the exact
        // match against workbook cells needs.
        if (!e.figure && squeeze(shown) != squeeze(c.formatted)) e.text = shown;  // texts clip, as designed
        found = true;
        break;
      }
      // Without a page item the text was not shown as such and is not asked for. Page footers are
      // the exception: their texts stay expected even when no item matches.
      if (!found && band.section != pages::SectionKind::PageFooter) continue;
      out.push_back(e);
    }
  }
  return out;
}

// Lays out each report once, writes every format and reads each file back;
// LibreOffice converts all the Rich Text files in one call.
std::map<std::string, Rendered> renderAll(const TempDir& dir) {
  std::map<std::string, Rendered> rendered;
  const std::string stressDb = dir.file("stress.sqlite");
  {
    sqlite::Database db(stressDb, sqlite::OpenMode::Create);
    db.exec(kStressSchema);
    auto st = db.prepare("UPDATE tblStress SET Note = ? WHERE Id = 8");
    st.bind(1, longNote());
    st.step();
  }
  engine::RequesterDatabase(stressDb).saveReport("rptStress", kStressReport);
  struct Source {
    std::string key, db, report, where;
  };
  const Source sources[] = {
      {"rptSales", QUORLIN_SAMPLE_DB, "rptSales", ""},
      {"rptCustomers", QUORLIN_SAMPLE_DB, "rptCustomers", ""},
      {"rptCustomerOrders", QUORLIN_SAMPLE_DB, "rptCustomerOrders", ""},
      {"stress", stressDb, "rptStress", ""},
      {"stress-empty", stressDb, "rptStress", "1 = 0"},
  };
  std::vector<std::string> rtfs;
  for (const Source& s : sources) {
    engine::RequesterDatabase db(s.db, engine::DatabaseAccess::ReadOnly);
    Rendered& r = rendered[s.key];
    r.laidOut = engine::openReport(db, s.report, s.where);
    r.expected = expectedTexts(r.laidOut);
    const std::string stem = dir.file(s.key);
    for (const formats::ReportFormat& f : formats::kFormats) {
      if (f.outputTo.empty()) continue;
      engine::writeReport(r.laidOut, std::string(f.outputTo), stem + "." + std::string(f.code));
    }
    std::string text;
    runProgram({"/usr/bin/python3", checker("pdf_text.py"), stem + ".PDF"}, &text);
    r.pageText["PDF"] = squeeze(text);
    json html = runChecker("html_check.py", stem + ".HTM");
    text.clear();
    for (const json& page : html["pages"])
      for (const json& t : page["texts"]) text += t.get<std::string>() + "\n";
    r.pageText["HTM"] = squeeze(text);
    json book = readWorkbook(stem + ".XLS");
    r.workbookErrors = book["errors"].dump();
    for (const json& sheet : book["sheets_xlrd"])
      for (const auto& [row, cells] : sheet["rows"].items())
        for (const json& cell : cells)
          if (cell.contains("shown") && !cell["shown"].get<std::string>().empty())
            r.cells.insert(cell["shown"].get<std::string>());
    r.snapshot = render::readSnapshot(stem + ".SNP");
    std::filesystem::copy_file(stem + ".RTF", stem + "-rtf.rtf");
    rtfs.push_back(stem + "-rtf.rtf");
  }
  const auto texts = convertAllWithLibreOffice(rtfs, "txt:Text (encoded):UTF8", dir.path(), ".txt");
  std::size_t i = 0;
  for (const Source& s : sources) {
    const std::string& path = texts[i++];
    rendered[s.key].pageText["RTF"] =
        path.empty() ? std::string("(LibreOffice wrote nothing)") : squeeze(readFile(path));
  }
  return rendered;
}

// The comparisons of one report in one format: failures are reported at
// once, texts that another item of this work will bring back go to `gaps`.
void compare(const Rendered& r, const std::string& format, std::vector<std::string>& gaps) {
  // The snapshot is compared by structure, band by band and control by control, so order and
  // counts matter here, unlike in the text formats.
  if (format == "SNP") {
    // The sizes must agree before the loops index both sides. A failed ASSERT only leaves this
    // function; the caller goes on to the next format.
    ASSERT_EQ(r.snapshot.bands.size(), r.laidOut.bands.size());
    for (std::size_t b = 0; b < r.laidOut.bands.size(); ++b) {
      ASSERT_EQ(r.snapshot.bands[b].controls.size(), r.laidOut.bands[b].controls.size());
      for (std::size_t c = 0; c < r.laidOut.bands[b].controls.size(); ++c) {
        const auto& want = r.laidOut.bands[b].controls[c];
        const auto& got = r.snapshot.bands[b].controls[c];
        EXPECT_EQ(got.formatted, want.formatted);
        // Values are variants, so the type has to survive too: the number 42 is not equal to the
        // text "42". Doubles are compared exactly, down to 5e-324.
        EXPECT_EQ(got.value, want.value) << want.formatted;
        EXPECT_EQ(got.top, want.top);
      }
    }
    return;
  }
  if (format == "XLS") {
    EXPECT_EQ(r.workbookErrors, "[]");
    // A copy, since each match is used up. Erasing by iterator removes a single cell, where
    // erasing by value would take all equal ones and fail the next control with the same text.
    std::multiset<std::string> cells = r.cells;
    for (const Expected& e : r.expected) {
      if (!e.inWorkbook) continue;
      auto it = cells.find(e.text);
      if (it != cells.end()) {
        cells.erase(it);
        continue;
      }
      if (const std::string why = knownGap(e.text, e.figure, e.wraps, format); !why.empty()) {
        gaps.push_back(e.text + ": " + why);
        continue;
      }
      ADD_FAILURE() << "the workbook does not show \"" << e.text << "\"";
    }
  } else {
    const std::string& doc = r.pageText.at(format);
    for (const Expected& e : r.expected) {
      // This asks for presence, not for order or number: one occurrence serves every control that
      // prints the same text.
      if (doc.find(squeeze(e.text)) != std::string::npos) continue;
      if (const std::string why = knownGap(e.text, e.figure, e.wraps, format); !why.empty()) {
        gaps.push_back(e.text.substr(0, 60) + ": " + why);
        continue;
      }
      ADD_FAILURE() << format << " does not show \"" << e.text.substr(0, 200) << "\"";
    }
  }
}

}  // namespace

TEST(CrossFormat, EveryFormatShowsWhatLayoutPrinted) {
  TempDir dir;
  const auto rendered = renderAll(dir);
  std::vector<std::string> gaps;
  int comparisons = 0;
  for (const char* report : {"rptSales", "rptCustomers", "rptCustomerOrders", "stress", "stress-empty"}) {
    const Rendered& r = rendered.at(report);
    ASSERT_FALSE(r.expected.empty()) << report;
    for (const char* format : {"PDF", "RTF", "HTM", "XLS", "SNP"}) {
      SCOPED_TRACE(std::string(report) + " as " + format);
      std::vector<std::string> found;
      compare(r, format, found);
      for (const std::string& g : found) gaps.push_back(std::string(report) + " " + format + ": " + g);
      ++comparisons;
    }
  }
  EXPECT_EQ(comparisons, 25);
  for (const std::string& g : gaps) std::cout << "known gap: " << g << "\n";
}

namespace {

// The families reports name most, several of which fontconfig offers as
// Type 1 faces once ghostscript's fonts are installed (scripts/install-deps
// installs them), one no free face has the widths of, one installed both as
// Type 1 and as OpenType, and one installed nowhere.
const char* const kFamilies[] = {"Helvetica",     "Times",    "Courier",           "Bookman Old Style",
                                 "Comic Sans MS", "Palatino", "Palatino Linotype", "Century Schoolbook",
                                 "Symbol",        "Arial",    "Nimbus Sans",       "Quorlin Unheard Of"};

std::string fontsReport() {
  json controls = json::array();
  int top = 0;
  for (const char* family : kFamilies) {
    controls.push_back({{"type", "label"}, {"name", "lbl" + std::to_string(top)}, {"left", 0}, {"top", top},
                        {"width", 9000}, {"height", 360}, {"caption", std::string(family) + " prints 123"},
                        {"font", {{"name", family}, {"size", 12}}}});
    top += 400;
  }
  return json{{"name", "rptFonts"},
              {"recordSource", "tblOne"},
              {"reportHeader", {{"height", top}, {"controls", controls}}},
              {"detail", {{"height", 0}, {"controls", json::array()}}}}
      .dump();
}

// The rows pdffonts lists: each font's name and whether it is embedded.
std::vector<std::pair<std::string, bool>> pdfFonts(const std::string& pdf) {
  std::string out;
  EXPECT_EQ(runProgram({"/usr/bin/pdffonts", pdf}, &out), 0) << pdf;
  std::vector<std::pair<std::string, bool>> fonts;
  std::istringstream lines(out);
  std::string line;
  for (int n = 0; std::getline(lines, line); ++n) {
    if (n < 2) continue;  // the heading and its rule
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    if (w.size() >= 6) fonts.emplace_back(w.front(), w[w.size() - 5] == "yes");
  }
  return fonts;
}

}  // namespace

// Whatever family a report names, its PDF (written directly or from the
// snapshot) embeds the fonts it prints with and its text reads back; the
// engine warns of no character, and `report import` tells the stand-ins.
TEST(CrossFormat, EveryFontFamilyPrintsEmbedded) {
  TempDir dir;
  const std::string db = dir.file("fonts.sqlite");
  sqlite::Database(db, sqlite::OpenMode::Create)
      .exec("CREATE TABLE tblOne(Id INTEGER); INSERT INTO tblOne VALUES (1);");
  const std::string definition = dir.file("fonts.json");
  std::ofstream(definition) << fontsReport();
  const auto tool = [](const std::string& args, std::string* out) {
    return runProgram({"/bin/sh", "-c", std::string(QUORLIN_TOOL) + " " + args + " 2>&1"}, out);
  };
  std::string out;
  ASSERT_EQ(tool("report import '" + db + "' '" + definition + "'", &out), 0) << out;
  EXPECT_NE(out.find("font 'Helvetica' prints as 'Liberation Sans'"), std::string::npos) << out;
  EXPECT_NE(out.find("font 'Times' prints as 'Liberation Serif'"), std::string::npos) << out;
  EXPECT_NE(out.find("font 'Quorlin Unheard Of' prints as "), std::string::npos) << out;
  EXPECT_EQ(out.find("font 'Nimbus Sans' prints"), std::string::npos) << out;

  const std::string pdf = dir.file("fonts.pdf"), snp = dir.file("fonts.snp"), fromSnapshot = dir.file("snp.pdf");
  ASSERT_EQ(tool("report render '" + db + "' rptFonts '" + pdf + "'", &out), 0) << out;
  EXPECT_EQ(out.find("warning"), std::string::npos) << out;
  ASSERT_EQ(tool("report render '" + db + "' rptFonts '" + snp + "'", &out), 0) << out;
  ASSERT_EQ(tool("snapshot '" + snp + "' '" + fromSnapshot + "'", &out), 0) << out;
  for (const std::string& file : {pdf, fromSnapshot}) {
    SCOPED_TRACE(file);
    const auto fonts = pdfFonts(file);
    EXPECT_FALSE(fonts.empty());
    for (const auto& [name, embedded] : fonts) EXPECT_TRUE(embedded) << name;
    std::string text;
    ASSERT_EQ(runProgram({"/usr/bin/pdftotext", "-layout", file, "-"}, &text), 0);
    for (const char* family : kFamilies)
      EXPECT_NE(text.find(std::string(family) + " prints 123"), std::string::npos) << family << "\n" << text;
  }
}

// A number in the General format reads the same on the page and in the
// workbook, in the office's exponent form where it takes one: the PDF's
// text, the .xls as xlrd reads it through its format, and the .xlsx with the
// same value and format as openpyxl reads them.
TEST(CrossFormat, GeneralNumbersReadAlikeOnThePageAndInTheWorkbook) {
  const std::pair<const char*, const char*> cases[] = {
      {"1e15", "1E+15"},
      {"1e-7", "1E-07"},
      {"-9.87654321e20", "-9.87654321E+20"},
      {"123456789012345678.0", "1.23456789012346E+17"},
      {"0.000012345", "1.2345E-05"},
      {"999999999999999.0", "999999999999999"},
      {"0.0001", "0.0001"},
      {"-1234.5", "-1234.5"},
  };
  TempDir dir;
  const std::string db = dir.file("numbers.sqlite");
  {
    sqlite::Database d(db, sqlite::OpenMode::Create);
    d.exec("CREATE TABLE tblN(Id INTEGER, N REAL);");
    int id = 0;
    for (const auto& [literal, shown] : cases)
      d.exec("INSERT INTO tblN VALUES (" + std::to_string(++id) + ", " + literal + ");");
  }
  const json box = {{"type", "textBox"}, {"name", "txtN"},  {"left", 0},          {"top", 0},
                    {"width", 4000},     {"height", 280}, {"controlSource", "N"}};
  const json report = {{"name", "rptNumbers"},
                       {"recordSource", "SELECT N FROM tblN ORDER BY Id"},
                       {"detail", {{"height", 300}, {"controls", json::array({box})}}}};
  engine::RequesterDatabase(db).saveReport("rptNumbers", report.dump());
  std::string out;
  const auto render = [&](const std::string& file) {
    const std::string path = dir.file(file);
    EXPECT_EQ(runProgram({QUORLIN_TOOL, "report", "render", db, "rptNumbers", path}, &out), 0) << out;
    return path;
  };
  std::string pdfText;
  runProgram({"/usr/bin/pdftotext", "-layout", render("numbers.pdf"), "-"}, &pdfText);
  std::set<std::string> printed;
  std::istringstream lines(pdfText);
  for (std::string line; std::getline(lines, line);)
    if (const std::string s = squeeze(line); !s.empty()) printed.insert(s);
  const json xls = readWorkbook(render("numbers.xls"));
  const json xlsx = runChecker("xlsx_check.py", render("numbers.xlsx"));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string shown = cases[i].second;
    SCOPED_TRACE(shown);
    EXPECT_TRUE(printed.count(shown)) << pdfText;
    const json& xlsCell = xls["sheets_xlrd"][0]["rows"][std::to_string(i + 1)][0];
    const json& xlsxCell = xlsx["sheets"][0]["rows"][std::to_string(i + 1)][0];
    EXPECT_EQ(xlsCell["shown"], shown);
    EXPECT_EQ(xlsxCell["t"], "number");
    // The .xlsx writer keeps 16 significant digits of a number.
    EXPECT_NEAR(xlsxCell["v"].get<double>(), xlsCell["v"].get<double>(), std::fabs(xlsCell["v"].get<double>()) * 1e-15);
    EXPECT_EQ(xlsxCell["fmt"], xlsCell["fmt"]);
  }
}

// Emoji print in colour where the colour emoji font has them (a skin tone,
// a flag and a family each one picture), and their text reads back whole.
TEST(CrossFormat, EmojiPrintInColourAndReadBack) {
  const std::string line =
      "Emoji \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA "
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 \xF0\x9F\xA5\xB0 end";
  TempDir dir;
  const std::string db = dir.file("emoji.sqlite");
  sqlite::Database(db, sqlite::OpenMode::Create)
      .exec("CREATE TABLE tblOne(Id INTEGER); INSERT INTO tblOne VALUES (1);");
  const json label = {{"type", "label"}, {"name", "lblEmoji"}, {"left", 0},       {"top", 0},
                      {"width", 9000},   {"height", 600},      {"caption", line}, {"font", {{"size", 24}}}};
  engine::RequesterDatabase(db).saveReport("rptEmoji",
                                           json{{"name", "rptEmoji"},
                                                {"recordSource", "tblOne"},
                                                {"reportHeader", {{"height", 600}, {"controls", json::array({label})}}},
                                                {"detail", {{"height", 0}, {"controls", json::array()}}}}
                                               .dump());
  const std::string pdf = dir.file("emoji.pdf");
  std::string out;
  ASSERT_EQ(runProgram({"/bin/sh", "-c",
                        std::string(QUORLIN_TOOL) + " report render '" + db + "' rptEmoji '" + pdf + "' 2>&1"},
                       &out),
            0)
      << out;
  EXPECT_EQ(out.find("warning"), std::string::npos) << out;
  std::string text;
  ASSERT_EQ(runProgram({"/usr/bin/pdftotext", pdf, "-"}, &text), 0);
  EXPECT_NE(text.find(line), std::string::npos) << text;
  for (const auto& [name, embedded] : pdfFonts(pdf)) EXPECT_TRUE(embedded) << name;
  // The page as poppler draws it has the colours of the pictures.
  ASSERT_EQ(runProgram({"/usr/bin/pdftoppm", "-r", "50", "-png", "-singlefile", pdf, dir.file("emoji")}, nullptr), 0);
  const QImage page(QString::fromStdString(dir.file("emoji.png")));
  ASSERT_FALSE(page.isNull());
  int coloured = 0;
  for (int y = 0; y < page.height(); ++y)
    for (int x = 0; x < page.width(); ++x) {
      const QColor c = page.pixelColor(x, y);
      if (c.hsvSaturation() > 128 && c.value() > 64) ++coloured;
    }
  EXPECT_GT(coloured, 100);
}
