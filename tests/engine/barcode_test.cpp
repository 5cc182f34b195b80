// Barcode controls read back by scanners that are not ours: zbarimg (Code
// 128, EAN-13, QR) and dmtxread (Data Matrix), on pages printed by poppler
// from the PDF, by Chromium from the HTML and by the snapshot tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QImage>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/barcode/barcode.h"
#include "engine/export/export.h"
#include "engine/layout/layout.h"
#include "engine/render/render.h"
#include "engine/render/snapshot.h"
#include "engine/report/definition.h"
#include "engine/text/warnings.h"
#include "tests/engine/fixtures.h"

namespace quorlin::engine {
namespace {

using nlohmann::json;

constexpr int kMargin = 1134, kRowHeight = 2000;

json barcode(const std::string& name, const std::string& symbology, const std::string& source, int left, int width,
             int height) {
  return {{"type", "barcode"}, {"name", name}, {"symbology", symbology}, {"controlSource", source},
          {"left", left},      {"top", 200},   {"width", width},         {"height", height}};
}

// One control of each symbology over the fields of tblItems.
json codesReport() {
  return {{"name", "rptCodes"},
          {"recordSource", "tblItems"},
          {"margins", {{"left", kMargin}, {"top", kMargin}, {"right", kMargin}, {"bottom", kMargin}}},
          {"detail",
           {{"height", kRowHeight},
            {"controls",
             {barcode("bcOrder", "code128", "Code", 0, 3000, 1000), barcode("bcEan", "ean13", "Ean", 3300, 2400, 1200),
              barcode("bcLink", "qr", "Link", 6000, 1400, 1400),
              barcode("bcLabel", "datamatrix", "=[Code] & \"/\" & [ID]", 7900, 1000, 1000)}}}}};
}

// What a scanner must read from each control, row by row, in the order of
// codesReport's controls. The second EAN is an integer column.
const std::vector<std::vector<std::string>> kExpected = {
    {"CODE-128:ORD-12345", "EAN-13:9780201379624", "QR-Code:https://example.org/o?id=12345&x=y", "ORD-12345/1"},
    {"CODE-128:a1 B2", "EAN-13:4006381333931", "QR-Code:Zweite Zeile \xc3\xbc", "a1 B2/2"}};

class BarcodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.file("items.sqlite");
    quorlin::testing::makeDatabase(
        db_,
        "CREATE TABLE tblItems (ID INTEGER PRIMARY KEY, Code TEXT, Ean, Link TEXT);"
        "INSERT INTO tblItems (Code, Ean, Link) VALUES ('ORD-12345', '978020137962', 'https://example.org/o?id=12345&x=y'),"
        " ('a1 B2', 4006381333931, 'Zweite Zeile \xc3\xbc');");
  }

  pages::Pages lay(const json& def) {
    RequesterDatabase db(db_);
    return layoutReport(parseDefinition(def), db.selectRows(def["recordSource"], ""));
  }

  // What the scanners read from each control of codesReport on a page image,
  // cropped to the control (with room for its quiet zone): `toPixels` maps
  // page twips to the image's pixels.
  void expectDecoded(const std::string& png, const std::function<int(double)>& toPixels, double xOffset,
                     double yOffset, const std::string& what, std::size_t rows = kExpected.size()) {
    const QImage page(QString::fromStdString(png));
    ASSERT_FALSE(page.isNull()) << what;
    const json controls = codesReport()["detail"]["controls"];
    for (std::size_t row = 0; row < rows; ++row) {
      for (std::size_t i = 0; i < controls.size(); ++i) {
        const json& c = controls[i];
        const int pad = 150;
        const double x = kMargin + c["left"].get<int>() - pad, y = kMargin + row * kRowHeight + c["top"].get<int>() - pad;
        const QRect region(toPixels(x) + static_cast<int>(xOffset), toPixels(y) + static_cast<int>(yOffset),
                           toPixels(c["width"].get<int>() + 2 * pad), toPixels(c["height"].get<int>() + 2 * pad));
        const std::string crop = dir_.file("crop.png");
        ASSERT_TRUE(page.copy(region).save(QString::fromStdString(crop))) << what;
        const bool matrix = c["symbology"] == "datamatrix";
        std::string read = quorlin::testing::run(
            matrix ? "dmtxread -n -N1 -m 5000 '" + crop + "' 2>/dev/null" : "zbarimg -q --nodbus '" + crop + "' 2>/dev/null");
        while (!read.empty() && read.back() == '\n') read.pop_back();
        EXPECT_EQ(read, kExpected[row][i]) << what << ", row " << row + 1 << ", " << c["name"];
      }
    }
  }

  quorlin::testing::TempDir dir_;
  std::string db_;
};

TEST_F(BarcodeTest, EverySymbologyScansFromThePdfTheSnapshotAndTheHtml) {
  const pages::Pages report = lay(codesReport());
  ASSERT_EQ(report.pages.size(), 1u);
  constexpr int dpi = 150;
  auto atDpi = [](double twips) { return static_cast<int>(std::lround(twips * dpi / 1440)); };

  const std::string pdf = dir_.file("codes.pdf");
  render::writePdf(report, pdf);
  quorlin::testing::run("pdftoppm -r " + std::to_string(dpi) + " -png -singlefile '" + pdf + "' '" + dir_.file("pdf") + "'");
  expectDecoded(dir_.file("pdf.png"), atDpi, 0, 0, "PDF");
  // The human-readable lines are the PDF's text.
  const std::string text = quorlin::testing::pdfText(pdf);
  for (const char* line : {"ORD-12345", "780201", "379624", "a1 B2", "006381", "333931"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;

  const std::string snp = dir_.file("codes.snp");
  render::writeSnapshot(report, snp);
  int status = -1;
  quorlin::testing::run("'" QUORLIN_TOOL "' snapshot '" + snp + "' '" + dir_.file("snp.png") + "' --page 1 --dpi " +
                            std::to_string(dpi) + " >/dev/null 2>&1",
                        &status);
  ASSERT_EQ(status, 0);
  expectDecoded(dir_.file("snp.png"), atDpi, 0, 0, "snapshot");

  // Chromium's screenshot at three device pixels to the CSS pixel (15 twips),
  // of a window wider than the page, which it centres below 12pt of padding.
  const std::string html = dir_.file("codes.htm");
  exporting::writeHtml(report, html);
  constexpr int window = 900, scale = 3;
  std::string chromium = "/usr/bin/chromium --headless --disable-gpu --no-first-run --disable-background-networking "
                         "--disable-component-update --disable-sync --hide-scrollbars --user-data-dir='" +
                         dir_.file("chromium") + "' --force-device-scale-factor=" + std::to_string(scale) +
                         " --window-size=" + std::to_string(window) + ",900 --screenshot='" + dir_.file("html.png") +
                         "' 'file://" + html + "' >/dev/null 2>&1";
  // Chromium refuses to start as root without it; ordinary users keep the sandbox.
  if (geteuid() == 0) chromium.insert(chromium.find(" --headless"), " --no-sandbox");
  quorlin::testing::run(chromium);
  const double pageCss = report.pages[0].widthTwips / 15.0;
  expectDecoded(dir_.file("html.png"), [](double twips) { return static_cast<int>(std::lround(twips / 15 * scale)); },
                (window - pageCss) / 2 * scale, 16 * scale, "HTML");
}

// Rich Text carries each bar or run of modules as a drawing shape at its
// place on the page; LibreOffice prints them where the PDF has them. One row
// keeps LibreOffice's time for hundreds of shapes to a few seconds.
TEST_F(BarcodeTest, RichTextPrintedByLibreOfficeScans) {
  quorlin::testing::run("sqlite3 '" + db_ + "' 'DELETE FROM tblItems WHERE ID = 2'");
  const std::string rtf = dir_.file("codes.rtf");
  exporting::writeRtf(lay(codesReport()), rtf);
  quorlin::testing::run("soffice -env:UserInstallation=file://" + dir_.file("lo") +
                        " --headless --convert-to pdf --outdir '" + dir_.file("out") + "' '" + rtf + "' >/dev/null 2>&1");
  const std::string pdf = dir_.file("out/codes.pdf");
  ASSERT_TRUE(std::filesystem::exists(pdf));
  constexpr int dpi = 150;
  quorlin::testing::run("pdftoppm -r " + std::to_string(dpi) + " -png -singlefile '" + pdf + "' '" + dir_.file("rtf") + "'");
  expectDecoded(dir_.file("rtf.png"), [](double twips) { return static_cast<int>(std::lround(twips * dpi / 1440)); }, 0,
                0, "RTF", 1);
}

TEST_F(BarcodeTest, ImportRefusesABadSymbologyOrSourceWithItsPlace) {
  struct Case {
    const char* key;
    json value;  // null removes the key
    const char* type;
    std::string message;
  };
  const Case cases[] = {
      {"symbology", "ean14", "barcode",
       "Report 'rptCodes': detail.controls[1].symbology must be one of \"code128\", \"ean13\", \"qr\", \"datamatrix\", "
       "not \"ean14\"."},
      {"symbology", nullptr, "barcode",
       "Report 'rptCodes': detail.controls[1].symbology is missing (\"code128\", \"ean13\", \"qr\", \"datamatrix\")."},
      {"controlSource", nullptr, "barcode",
       "Report 'rptCodes': detail.controls[1].controlSource is missing (the field or expression the barcode shows)."},
      {"controlSource", "=[Ean", "barcode", "detail.controls[1].controlSource is not a valid expression"},
      {"symbology", "qr", "textBox", "Report 'rptCodes': detail.controls[1].symbology belongs to barcodes only."},
  };
  for (const Case& c : cases) {
    json def = codesReport();
    json& control = def["detail"]["controls"][1];
    control["type"] = c.type;
    if (c.value.is_null()) control.erase(c.key);
    else control[c.key] = c.value;
    try {
      parseDefinition(def);
      ADD_FAILURE() << c.message;
    } catch (const DefinitionError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // Letter case does not matter in names, as elsewhere in a definition.
  json def = codesReport();
  def["detail"]["controls"][2]["symbology"] = "QR";
  EXPECT_EQ(parseDefinition(def).detail.controls[2].symbology, barcode::Symbology::Qr);
}

// A value the symbology refuses, or an expression that fails, leaves the
// control empty on the page and in the workbook's record, with one warning
// per control however many rows it refuses; the report still prints.
TEST_F(BarcodeTest, ARefusedValuePrintsEmptyWithOneWarning) {
  quorlin::testing::makeDatabase(dir_.file("bad.sqlite"),
                                 "CREATE TABLE tblItems (ID INTEGER PRIMARY KEY, Code TEXT, Ean TEXT, Link TEXT);"
                                 "INSERT INTO tblItems (Ean) VALUES ('97802013796A'), ('978020137962'), ('12345');");
  db_ = dir_.file("bad.sqlite");
  json def = codesReport();
  def["detail"]["controls"] = {barcode("bcEan", "ean13", "Ean", 0, 2400, 1200),
                               barcode("bcBroken", "qr", "=1/0", 3000, 1200, 1200)};
  std::vector<std::string> warnings;
  setWarningSink([&](const std::string& m) { warnings.push_back(m); });
  const pages::Pages report = lay(def);
  setWarningSink({});

  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0],
            "Report 'rptCodes': the barcode 'bcEan' cannot show \"97802013796A\" as ean13 (an EAN-13 takes 12 digits, "
            "or 13 with its check digit); it prints empty, and so does every other value it cannot show in this "
            "report.");
  EXPECT_NE(warnings[1].find("the barcode 'bcBroken' cannot be evaluated"), std::string::npos) << warnings[1];
  // libzint's own refusal reaches the warning too (a wrong check digit).
  def["detail"]["controls"] = {barcode("bcEan", "ean13", "=\"9780201379625\"", 0, 2400, 1200)};
  setWarningSink([&](const std::string& m) { warnings.push_back(m); });
  lay(def);
  setWarningSink({});
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_NE(warnings[2].find("check"), std::string::npos) << warnings[2];

  // Only the good row printed bars and digits.
  ASSERT_EQ(report.bands.size(), 3u);
  int bars = 0, texts = 0;
  for (const auto& item : report.pages[0].items) {
    if (const auto* b = std::get_if<pages::BoxItem>(&item); b && b->fill) ++bars;
    if (std::holds_alternative<pages::TextItem>(item)) ++texts;
  }
  EXPECT_EQ(bars, 30);   // EAN-13's 30 bars, guards included
  EXPECT_EQ(texts, 3);   // its first digit and two halves
  for (std::size_t row = 0; row < 3; ++row) {
    EXPECT_EQ(report.bands[row].controls[0].formatted, row == 1 ? "978020137962" : "") << row;
    EXPECT_EQ(report.bands[row].controls[1].formatted, "") << row;
  }
}

// The geometry every writer relies on: the symbol and its quiet zone inside
// the box, whole-twip modules, and text clear of every bar (a writer that
// flows text treats a filled box under a text as the text's shading).
TEST(BarcodeGeometry, SymbolsStayInTheirBoxAndTextsClearOfTheBars) {
  struct Case {
    barcode::Symbology symbology;
    const char* value;
    pages::Rect box;
  };
  const Case cases[] = {
      {barcode::Symbology::Code128, "ORD-12345", {100, 200, 3000, 1000}},
      {barcode::Symbology::Code128, "ORD-12345", {0, 0, 3000, 260}},  // too short for bars and text alike
      {barcode::Symbology::Ean13, "978020137962", {500, 0, 2400, 1200}},
      {barcode::Symbology::Ean13, "978020137962", {500, 0, 1200, 400}},
      {barcode::Symbology::Qr, "https://example.org/", {0, 0, 1400, 3000}},
      {barcode::Symbology::DataMatrix, "ORD-12345/1", {300, 300, 700, 1000}},
  };
  auto inside = [](const pages::Rect& r, const pages::Rect& box) {
    return r.x >= box.x && r.y >= box.y && r.x + r.width <= box.x + box.width && r.y + r.height <= box.y + box.height;
  };
  auto overlap = [](const pages::Rect& a, const pages::Rect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
  };
  for (const Case& c : cases) {
    const std::string what = std::string(barcode::nameOf(c.symbology)) + " in " + std::to_string(c.box.width) + "x" +
                             std::to_string(c.box.height);
    const barcode::Symbol s = barcode::encode(c.symbology, c.value, c.box, 200, 1.15);
    ASSERT_FALSE(s.modules.empty()) << what;
    EXPECT_TRUE(inside(s.bounds, c.box)) << what;
    int narrowest = c.box.width, left = c.box.x + c.box.width, right = c.box.x;
    for (const pages::Rect& m : s.modules) {
      EXPECT_TRUE(inside(m, s.bounds)) << what;
      narrowest = std::min(narrowest, m.width);
      left = std::min(left, m.x);
      right = std::max(right, m.x + m.width);
    }
    // A quiet zone of at least one module each side, and modules of whole twips.
    EXPECT_GE(left - s.bounds.x, narrowest) << what;
    EXPECT_GE(s.bounds.x + s.bounds.width - right, narrowest) << what;
    for (const pages::Rect& m : s.modules) EXPECT_EQ(m.width % narrowest, 0) << what;
    for (const barcode::Caption& cap : s.captions) {
      EXPECT_TRUE(inside(cap.rect, c.box)) << what << " " << cap.text;
      EXPECT_GT(cap.sizeTwips, 0) << what;
      for (const pages::Rect& m : s.modules) EXPECT_FALSE(overlap(cap.rect, m)) << what << " " << cap.text;
    }
    const bool linear = c.symbology == barcode::Symbology::Code128 || c.symbology == barcode::Symbology::Ean13;
    if (!linear) {
      EXPECT_EQ(s.bounds.width, s.bounds.height) << what;  // square modules, square symbol
    }
  }
  EXPECT_THROW(barcode::encode(barcode::Symbology::Qr, std::string(8000, 'x'), {0, 0, 1000, 1000}, 200, 1.15),
               barcode::BarcodeError);
}

}  // namespace
}  // namespace quorlin::engine
