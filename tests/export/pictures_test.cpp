// Image controls end to end: a PNG logo from a file beside the database, an
// SVG embedded in the definition and JPEGs from a BLOB field, laid out from a
// real SQLite file and read back from each format by readers not our own
// (pdfimages, LibreOffice, the RTF's \pict groups, the HTML's data URLs).
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <zlib.h>

#include <QBuffer>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "engine/app/application.h"
#include "engine/data/requester_db.h"
#include "engine/export/export.h"
#include "engine/layout/layout.h"
#include "engine/pictures/pictures.h"
#include "engine/render/render.h"
#include "engine/render/snapshot.h"
#include "engine/report/definition.h"
#include "engine/text/text.h"
#include "engine/text/warnings.h"
#include "sqlite/sqlite.h"
#include "tests/export/readers.h"
#include "tests/support/measured_run.h"
#include "tests/support/temp_dir.h"

namespace quorlin {
namespace {

using testing::readFile;
using testing::runProgram;

std::string encoded(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes.toStdString();
}

// A 40 x 20 logo with a transparent half, and a 30 x 60 photo.
std::string logoPng() {
  QImage image(40, 20, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter(&image).fillRect(0, 0, 20, 20, QColor(200, 0, 0));
  return encoded(image, "PNG");
}
std::string photoJpeg() {
  QImage image(30, 60, QImage::Format_RGB32);
  image.fill(QColor(0, 90, 200));
  return encoded(image, "JPEG");
}
const std::string kSvg =
    "<svg xmlns='http://www.w3.org/2000/svg' width='100' height='50'>"
    "<rect width='100' height='50' fill='#0a0'/><circle cx='50' cy='25' r='20' fill='#fff'/></svg>";

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A valid PNG of 20000 x 20000 black 8-bit grey pixels (400 megapixels, 1.6
// GB once decoded as Qt's readers would), deflated a row at a time into a
// file of under 2 MB. Made once.
const std::string& hugePng() {
  static const std::string png = [] {
    constexpr std::uint32_t kSide = 20000;
    auto bigEndian = [](std::string& out, std::uint32_t v) {
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
    };
    auto chunk = [&](std::string& out, const char* type, const std::string& data) {
      bigEndian(out, static_cast<std::uint32_t>(data.size()));
      const std::string typed = type + data;
      out += typed;
      bigEndian(out, static_cast<std::uint32_t>(
                         crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
    };
    std::string header;
    bigEndian(header, kSide);
    bigEndian(header, kSide);
    header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, deflate, no filter, no interlace
    z_stream z{};
    deflateInit(&z, Z_BEST_SPEED);
    const std::string row(kSide + 1, '\0');  // filter byte 0, black pixels
    std::string idat;
    char out[1 << 16];
    for (std::uint32_t y = 0; y <= kSide; ++y) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
      z.avail_in = y < kSide ? static_cast<uInt>(row.size()) : 0;
      do {
        z.next_out = reinterpret_cast<Bytef*>(out);
        z.avail_out = sizeof out;
        deflate(&z, y < kSide ? Z_NO_FLUSH : Z_FINISH);
        idat.append(out, sizeof out - z.avail_out);
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    std::string file = "\x89PNG\r\n\x1a\n";
    chunk(file, "IHDR", header);
    chunk(file, "IDAT", idat);
    chunk(file, "IEND", "");
    return file;
  }();
  return png;
}

// Three items on three pages: photos on the first and last (the same
// bytes), a BLOB that is no picture on the second.
class PicturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::ensureGuiApplication();
    writeFile(dir.file("logo.png"), logoPng());
    sqlite::Database db(dbPath, sqlite::OpenMode::Create);
    db.exec("CREATE TABLE tblItems (ID INTEGER PRIMARY KEY, Name TEXT, Photo BLOB)");
    auto insert = db.prepare("INSERT INTO tblItems (Name, Photo) VALUES (?1, ?2)");
    const std::string bad = "\x01\x02 not a picture";
    for (const auto& [name, photo] : std::vector<std::pair<std::string, std::string>>{
             {"Alpha", photoJpeg()}, {"Beta", bad}, {"Gamma", photoJpeg()}}) {
      sqlite3_bind_text(insert.handle(), 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert.handle(), 2, photo.data(), static_cast<int>(photo.size()), SQLITE_TRANSIENT);
      insert.step();
      sqlite3_reset(insert.handle());
    }
  }

  static nlohmann::json definition() {
    return nlohmann::json::parse(R"({
      "name": "rptPictures", "recordSource": "SELECT * FROM tblItems ORDER BY ID",
      "pageHeader": {"height": 2200, "controls": [
        {"type": "image", "name": "Logo", "picture": "logo.png", "sizeMode": "zoom",
         "left": 0, "top": 0, "width": 2000, "height": 2000},
        {"type": "image", "name": "Badge", "pictureData": ")" +
                                 pictures::toBase64(kSvg) + R"(", "sizeMode": "stretch",
         "left": 3000, "top": 0, "width": 3000, "height": 1000}]},
      "detail": {"height": 1500, "forceNewPage": "after", "controls": [
        {"type": "textBox", "name": "Name", "controlSource": "Name", "left": 0, "top": 0, "width": 2000},
        {"type": "image", "name": "Photo", "controlSource": "Photo", "left": 3000, "top": 0,
         "width": 1000, "height": 1000}]}
    })");
  }

  pages::Pages layout() {
    engine::RequesterDatabase db(dbPath);
    const auto def = engine::parseDefinition(definition().dump(), pictures::databaseFolder(dbPath));
    return engine::layoutReport(def, db.selectRows(def.recordSource, ""));
  }

  static std::vector<const pages::ImageItem*> images(const pages::Page& page) {
    std::vector<const pages::ImageItem*> out;
    for (const auto& item : page.items)
      if (const auto* i = std::get_if<pages::ImageItem>(&item)) out.push_back(i);
    std::sort(out.begin(), out.end(), [](const pages::ImageItem* a, const pages::ImageItem* b) {
      return std::tie(a->rect.y, a->rect.x) < std::tie(b->rect.y, b->rect.x);
    });
    return out;
  }

  // pdfimages -list: for each distinct image object, its type, size and encoding.
  static std::map<std::string, std::string> pdfImages(const std::string& pdf) {
    std::string out;
    EXPECT_EQ(runProgram({"/usr/bin/pdfimages", "-list", pdf}, &out), 0);
    std::map<std::string, std::string> byObject;
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);  // the heading and its rule
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string page, num, type, width, height, color, comp, bpc, enc, interp, object, id;
      f >> page >> num >> type >> width >> height >> color >> comp >> bpc >> enc >> interp >> object >> id;
      byObject[object + " " + id + " " + type] = type + " " + width + "x" + height + " " + enc;
    }
    return byObject;
  }

  testing::TempDir dir;
  std::string dbPath = dir.file("items.sqlite");
};

TEST_F(PicturesTest, LayoutSharesPicturesSizesThemAndPrintsABadFieldEmptyWithAWarning) {
  std::vector<std::string> warnings;
  auto previous = engine::setWarningSink([&](const std::string& m) { warnings.push_back(m); });
  const pages::Pages report = layout();
  engine::setWarningSink(previous);

  ASSERT_EQ(report.pages.size(), 3u);
  const auto first = images(report.pages[0]), second = images(report.pages[1]), third = images(report.pages[2]);
  ASSERT_EQ(first.size(), 3u);   // logo, badge, photo
  ASSERT_EQ(second.size(), 2u);  // the bad photo prints empty
  ASSERT_EQ(third.size(), 3u);
  // Zoom keeps the logo's 2:1 within its square box, centred.
  const pages::Rect box = first[0]->rect;
  EXPECT_EQ(first[0]->drawn.width, 2000);
  EXPECT_EQ(first[0]->drawn.height, 1000);
  EXPECT_EQ(first[0]->drawn.y, box.y + 500);
  EXPECT_EQ(first[0]->drawn.x, box.x);
  // One picture for every page that shows it, and one for equal BLOBs.
  EXPECT_EQ(first[0]->picture, second[0]->picture);
  EXPECT_EQ(first[2]->picture, third[2]->picture);
  EXPECT_EQ(first[2]->picture->kind, pages::PictureKind::Jpeg);
  // Clip draws the photo at its own size (30 x 60 pixels at 96 per inch).
  EXPECT_EQ(first[2]->drawn.width, 450);
  EXPECT_EQ(first[2]->drawn.height, 900);

  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("rptPictures"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("'Photo'"), std::string::npos) << warnings[0];
  // The workbook's band record shows values only: no picture control in it.
  for (const auto& band : report.bands)
    for (const auto& c : band.controls) EXPECT_NE(c.name, "Photo");
}

// A picture field too large to be a picture fails the request with its
// size and the limit, refused by the size the database tells before the
// value is read: the program's peak memory stays far below the value's
// 128 MB, which reading it whole would take three times over. A picture
// whose header gives more pixels than a picture may have is refused as too
// large, never decoded (Qt would call it damaged). Where SQLite reads the
// value whole before it can be measured (a record source with ORDER BY), it
// stops at twice the limit, before reading it.
TEST_F(PicturesTest, APictureFieldTooLargeFailsTheRequestWithoutBeingRead) {
  const std::string db = dir.file("large-pictures.sqlite");
  {
    sqlite::Database lite(db, sqlite::OpenMode::Create);
    lite.exec("CREATE TABLE tblLarge (ID INTEGER PRIMARY KEY, Photo BLOB);"
              "INSERT INTO tblLarge VALUES (1, zeroblob(134217728))");  // stored as 128 MB, made without memory
    auto insert = lite.prepare("INSERT INTO tblLarge VALUES (?1, ?2)");
    for (const auto& [id, photo] : {std::pair{2, logoPng()}, std::pair{3, hugePng()}}) {
      sqlite3_bind_int(insert.handle(), 1, id);
      sqlite3_bind_blob(insert.handle(), 2, photo.data(), static_cast<int>(photo.size()), SQLITE_TRANSIENT);
      insert.step();
      sqlite3_reset(insert.handle());
    }
  }
  {
    engine::RequesterDatabase requester(db);
    for (const auto& [name, source] : {std::pair{"rptLarge", "tblLarge"},
                                       std::pair{"rptSorted", "SELECT * FROM tblLarge ORDER BY ID"}})
      requester.saveReport(name, std::string(R"({"name": ")") + name + R"(", "recordSource": ")" + source +
                                     R"(", "detail": {"height": 1500, "controls": [{"type": "image", "name": "Photo",
                                     "controlSource": "Photo", "width": 1000, "height": 1000}]}})");
  }
  auto render = [&](const std::string& report, int id, const std::string& out) {
    return testing::runMeasured(
        {QUORLIN_TOOL, "report", "render", db, report, dir.file(out), "--where", "ID = " + std::to_string(id)});
  };
  const testing::MeasuredRun small = render("rptLarge", 2, "small.html");
  ASSERT_EQ(small.status, 0) << small.output;
  const std::string field = "quorlin: Report 'rptLarge', image 'Photo': the field 'Photo' is 128.0 MB (134217728 bytes), "
                            "larger than the 32 MB a picture may be.\n";
  const struct {
    const char* report;
    int id;
    const char* out;
    std::string error;
  } cases[] = {
      {"rptLarge", 1, "large.html", field},
      {"rptLarge", 1, "large.pdf", field},
      {"rptSorted", 1, "sorted.html",
       "quorlin: Report 'rptSorted', image 'Photo': a value of the record source is larger than 64.0 MB and was not "
       "read; a report that shows fields as pictures reads none so large (a picture may be 32 MB).\n"},
      {"rptLarge", 3, "huge.pdf",
       "quorlin: Report 'rptLarge', image 'Photo': the value of \"Photo\" is a PNG picture of 20000 x 20000 pixels, "
       "more than the 67108864 pixels (8192 x 8192) a picture may have.\n"},
  };
  for (const auto& c : cases) {
    const testing::MeasuredRun run = render(c.report, c.id, c.out);
    EXPECT_EQ(run.status, 1) << c.out;
    EXPECT_NE(run.output.find(c.error), std::string::npos) << c.out << ": " << run.output;
    EXPECT_FALSE(std::filesystem::exists(dir.file(c.out))) << c.out;
    // Generous: a quarter of the value above what printing a small picture takes.
    EXPECT_LT(run.peakResidentKb, small.peakResidentKb + 32 * 1024) << c.out << " peaked at " << run.peakResidentKb
                                                                     << " KB, the small picture at "
                                                                     << small.peakResidentKb << " KB";
  }
}

TEST(PicturePlacement, SizeModes) {
  pages::Picture wide;
  wide.widthTwips = 400;
  wide.heightTwips = 100;
  const pages::Rect box{1000, 2000, 800, 800};
  struct Case {
    pictures::SizeMode mode;
    pages::Rect box, drawn;
  } cases[] = {
      {pictures::SizeMode::Clip, box, {1000, 2000, 400, 100}},
      {pictures::SizeMode::Stretch, box, box},
      {pictures::SizeMode::Zoom, box, {1000, 2300, 800, 200}},
      {pictures::SizeMode::Zoom, {0, 0, 100, 800}, {0, 387, 100, 25}},  // narrow box: width decides
  };
  for (const Case& c : cases) {
    const pages::Rect r = pictures::placePicture(c.box, c.mode, wide);
    EXPECT_EQ(std::tie(r.x, r.y, r.width, r.height), std::tie(c.drawn.x, c.drawn.y, c.drawn.width, c.drawn.height))
        << static_cast<int>(c.mode) << " in a box " << c.box.width << "x" << c.box.height;
  }
}

TEST_F(PicturesTest, PdfEmbedsEachPictureOnceAndTheSvgAsVectors) {
  const pages::Pages report = layout();
  const std::string pdf = dir.file("out.pdf");
  render::writePdf(report, pdf);
  std::multiset<std::string> found;
  for (const auto& [object, what] : pdfImages(pdf)) found.insert(what);
  // The logo with its transparency mask, and the photo as its own JPEG
  // bytes, each once across three pages; the SVG is no image at all.
  EXPECT_EQ(found, (std::multiset<std::string>{"image 40x20 image", "smask 40x20 image", "image 30x60 jpeg"}))
      << ::testing::PrintToString(found);
  // The SVG's vectors: stretched, its green fills the badge's box corners.
  ASSERT_EQ(runProgram({"/usr/bin/pdftoppm", "-png", "-r", "72", "-f", "1", "-l", "1", pdf, dir.file("p")}, nullptr), 0);
  QImage page(QString::fromStdString(dir.file("p-1.png")));
  ASSERT_FALSE(page.isNull());
  const pages::Rect badge = images(report.pages[0])[1]->rect;
  for (const auto& [x, y] : {std::pair{badge.x + 100, badge.y + 100}, {badge.x + badge.width - 100, badge.y + 100}}) {
    const QColor c = page.pixelColor(x / 20, y / 20);
    EXPECT_EQ(c.green(), 170) << c.name().toStdString();
  }
}

TEST_F(PicturesTest, SnapshotStoresPicturesOnceAndItsPdfDrawsThem) {
  const pages::Pages report = layout();
  const std::string bytes = render::encodeSnapshot(report);
  // Three pages show the logo; its bytes are stored once.
  const std::string logo = logoPng();
  std::size_t copies = 0;
  for (auto at = bytes.find(logo); at != std::string::npos; at = bytes.find(logo, at + 1)) ++copies;
  EXPECT_EQ(copies, 1u);
  const pages::Pages back = render::decodeSnapshot(bytes);
  EXPECT_EQ(render::encodeSnapshot(back), bytes);
  const auto first = images(back.pages[0]), third = images(back.pages[2]);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0]->picture, third[0]->picture);
  EXPECT_EQ(first[1]->picture->kind, pages::PictureKind::Svg);

  const std::string pdf = dir.file("from-snapshot.pdf");
  render::writePdf(back, pdf);
  EXPECT_EQ(pdfImages(pdf).size(), 3u);
}

// The \pict groups of the RTF, as blip kind and bytes, read back by hand;
// then LibreOffice, which must find the pictures there too.
TEST_F(PicturesTest, RichTextHoldsThePicturesAsPngAndJpegBlips) {
  const std::string rtf = dir.file("out.rtf");
  exporting::writeRtf(layout(), rtf);
  const std::string text = readFile(rtf);
  const std::regex pict(R"re(\{\\pict\\(png|jpeg)blip\\picw(\d+)\\pich(\d+)\\picwgoal(\d+)\\pichgoal(\d+)[^\n]*\n([0-9a-f\n]+)\})re");
  std::multiset<std::string> found;
  bool photoAsIs = false;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pict); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    found.insert(m[1].str() + " " + m[2].str() + "x" + m[3].str() + " " + m[4].str() + "x" + m[5].str());
    std::string hex = m[6].str(), raw;
    hex.erase(std::remove(hex.begin(), hex.end(), '\n'), hex.end());
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    if (m[1] == "jpeg") photoAsIs = raw == photoJpeg();
  }
  // Per page: the logo (its PNG), the badge (the SVG drawn at 192 per
  // inch for its 3000 x 1000 twips); a photo on the first and last page.
  EXPECT_EQ(found.count("png 40x20 2000x1000"), 3u) << ::testing::PrintToString(found);
  EXPECT_EQ(found.count("png 400x133 3000x1000"), 3u) << ::testing::PrintToString(found);
  EXPECT_EQ(found.count("jpeg 30x60 450x900"), 2u) << ::testing::PrintToString(found);
  EXPECT_TRUE(photoAsIs);

  const std::string pdf = testing::convertWithLibreOffice(rtf, "pdf", dir.path(), ".pdf");
  ASSERT_FALSE(pdf.empty());
  std::string list;
  ASSERT_EQ(runProgram({"/usr/bin/pdfimages", "-list", pdf}, &list), 0);
  EXPECT_NE(list.find(" 40    20 "), std::string::npos) << list;
  EXPECT_NE(list.find(" 30    60 "), std::string::npos) << list;
}

// A picture its box cuts (clip, at its own size) shows only its part in the
// box in LibreOffice too: the logo's red left half, not the whole squeezed in.
TEST_F(PicturesTest, RichTextCutsAClippedPictureToItsBox) {
  const auto def = engine::parseDefinition(std::string(R"({"name": "rptClip", "recordSource": "tblItems",
      "reportHeader": {"height": 400, "controls": [
        {"type": "image", "picture": "logo.png", "left": 0, "top": 0, "width": 300, "height": 300}]}})"),
                                           pictures::databaseFolder(dbPath));
  engine::RequesterDatabase db(dbPath);
  const std::string rtf = dir.file("clip.rtf");
  exporting::writeRtf(engine::layoutReport(def, db.selectRows(def.recordSource, "ID = 0")), rtf);
  EXPECT_NE(readFile(rtf).find("\\pngblip\\picw20\\pich20\\picwgoal300\\pichgoal300\n"), std::string::npos);
  const std::string pdf = testing::convertWithLibreOffice(rtf, "pdf", dir.path(), ".pdf");
  ASSERT_FALSE(pdf.empty());
  std::string list;
  ASSERT_EQ(runProgram({"/usr/bin/pdfimages", "-list", pdf}, &list), 0);
  EXPECT_NE(list.find(" 20    20 "), std::string::npos) << list;
  EXPECT_EQ(list.find(" 40    20 "), std::string::npos) << list;
}

// A picture's box takes its fill under the picture (seen through the logo's
// transparent half) and its border over it, as the other controls do.
TEST_F(PicturesTest, PdfFillsAndFramesAPicturesBox) {
  const auto def = engine::parseDefinition(std::string(R"({"name": "rptFramed", "recordSource": "tblItems",
      "reportHeader": {"height": 1200, "controls": [
        {"type": "image", "picture": "logo.png", "left": 0, "top": 0, "width": 1000, "height": 1000,
         "backColor": "#00ff00", "borderColor": "#0000ff", "borderWidth": 40}]}})"),
                                           pictures::databaseFolder(dbPath));
  engine::RequesterDatabase db(dbPath);
  const pages::Pages report = engine::layoutReport(def, db.selectRows(def.recordSource, "ID = 0"));
  const std::string pdf = dir.file("framed.pdf");
  render::writePdf(report, pdf);
  ASSERT_EQ(runProgram({"/usr/bin/pdftoppm", "-png", "-r", "72", pdf, dir.file("f")}, nullptr), 0);
  QImage page(QString::fromStdString(dir.file("f-1.png")));
  ASSERT_FALSE(page.isNull());
  const pages::Rect box = images(report.pages[0]).at(0)->rect;
  const struct {
    int x, y;
    QColor color;
  } points[] = {
      {150, 150, QColor(200, 0, 0)},  // the logo's red half
      {450, 150, QColor(0, 255, 0)},  // its transparent half, over the fill
      {500, 700, QColor(0, 255, 0)},  // the box below the picture
      {10, 500, QColor(0, 0, 255)},   // the border
  };
  for (const auto& p : points) {
    const QColor c = page.pixelColor((box.x + p.x) / 20, (box.y + p.y) / 20);
    EXPECT_EQ(c.name().toStdString(), p.color.name().toStdString()) << "at " << p.x << "," << p.y;
  }
}

TEST_F(PicturesTest, HtmlShowsEachPictureAsADataUrlAtItsPlace) {
  const std::string html = dir.file("out.html");
  exporting::writeHtml(layout(), html);
  const std::string text = readFile(html);
  const std::regex img(R"re(<div class="i" style="left:([^;]+);top:[^"]+"><img alt="" style="[^"]*width:([^;]+);height:([^"]+)" src="data:([a-z+/]+);base64,([A-Za-z0-9+/=]+)"></div>)re");
  std::map<std::string, int> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), img); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    const std::string bytes = pictures::fromBase64(m[5]).value_or("");
    const std::string& type = m[4];
    if (type == "image/svg+xml") {
      // Stretched to other proportions than its own: inside an SVG that
      // scales it to the box.
      EXPECT_NE(bytes.find("preserveAspectRatio=\"none\""), std::string::npos) << bytes;
      EXPECT_NE(bytes.find(pictures::toBase64(kSvg)), std::string::npos) << bytes;
    } else {
      EXPECT_EQ(bytes, type == "image/png" ? logoPng() : photoJpeg()) << type;
    }
    ++found[type + " " + m[2].str() + "x" + m[3].str()];
  }
  EXPECT_EQ(found, (std::map<std::string, int>{
                       {"image/png 100ptx50pt", 3}, {"image/svg+xml 150ptx50pt", 3}, {"image/jpeg 22.5ptx45pt", 2}}))
      << ::testing::PrintToString(found);
  const auto parsed = testing::runChecker("html_check.py", html);
  EXPECT_TRUE(parsed["errors"].empty()) << parsed["errors"].dump();

  // Chromium draws the stretched SVG as the PDF does: its green reaches the
  // corners of the badge's box, which is wider than the picture's 2:1.
  const std::string pdf = dir.file("html.pdf");
  ASSERT_TRUE(testing::printWithChromium(html, pdf, dir.path()));
  ASSERT_EQ(runProgram({"/usr/bin/pdftoppm", "-png", "-r", "72", "-f", "1", "-l", "1", pdf, dir.file("h")}, nullptr), 0);
  QImage page(QString::fromStdString(dir.file("h-1.png")));
  ASSERT_FALSE(page.isNull());
  const pages::Rect badge = images(layout().pages[0])[1]->rect;
  for (const auto& [x, y] : {std::pair{badge.x + 100, badge.y + 100}, {badge.x + badge.width - 100, badge.y + 100}}) {
    const QColor c = page.pixelColor(x / 20, y / 20);
    EXPECT_EQ(c.green(), 170) << c.name().toStdString() << " at " << x << "," << y;
    EXPECT_EQ(c.red(), 0) << c.name().toStdString() << " at " << x << "," << y;
  }
}

// Every bad picture is refused with the report and the place in the
// document, by the parser and by the import command alike.
TEST_F(PicturesTest, BadPicturesAreRefusedAtImportWithTheirPlace) {
  writeFile(dir.file("notes.txt"), "plain text");
  writeFile(dir.file("broken.png"), logoPng().substr(0, 60));
  writeFile(dir.file("huge.png"), hugePng());
  std::filesystem::create_directory(dir.file("sub"));
  testing::TempDir outside;
  writeFile(outside.file("logo.png"), logoPng());
  std::filesystem::create_symlink(outside.file("logo.png"), dir.file("link.png"));
  const std::string place = "Report 'rptPictures': pageHeader.controls[0].picture";
  struct Case {
    std::string picture, why;
  } cases[] = {
      {"missing.png", "'missing.png' does not exist"},
      {"notes.txt", "'notes.txt' is not a PNG, JPEG or SVG picture"},
      {"broken.png", "'broken.png' is a damaged PNG picture"},
      {"huge.png", "'huge.png' is a PNG picture of 20000 x 20000 pixels, more than the 67108864 pixels (8192 x 8192) "
                   "a picture may have"},
      {"sub", "'sub' is not a file"},
      {"../logo.png", "'../logo.png' leads out of the database's folder"},
      {"link.png", "'link.png' leads out of the database's folder"},
      {outside.file("logo.png"), "must be a path inside the database's folder"},
  };
  for (const Case& c : cases) {
    nlohmann::json def = definition();
    def["pageHeader"]["controls"][0]["picture"] = c.picture;
    try {
      engine::parseDefinition(def.dump(), pictures::databaseFolder(dbPath));
      ADD_FAILURE() << c.picture << " was accepted";
    } catch (const engine::DefinitionError& e) {
      EXPECT_EQ(std::string(e.what()).find(place), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
  }
  nlohmann::json data = definition();
  data["pageHeader"]["controls"][1]["pictureData"] = "not base64 at all!";
  EXPECT_THROW(engine::parseDefinition(data.dump()), engine::DefinitionError);
  nlohmann::json both = definition();
  both["pageHeader"]["controls"][1]["controlSource"] = "Photo";
  EXPECT_THROW(engine::parseDefinition(both.dump()), engine::DefinitionError);

  // The command looks beside the database, wherever it is run from.
  nlohmann::json missing = definition();
  missing["pageHeader"]["controls"][0]["picture"] = "missing.png";
  writeFile(dir.file("bad.json"), missing.dump());
  writeFile(dir.file("good.json"), definition().dump());
  std::string out;
  EXPECT_NE(runProgram({QUORLIN_TOOL, "report", "import", dbPath, dir.file("bad.json")}, &out), 0);
  EXPECT_EQ(runProgram({QUORLIN_TOOL, "report", "import", dbPath, dir.file("good.json")}, &out), 0) << out;
  engine::RequesterDatabase db(dbPath);
  EXPECT_EQ(images(engine::openReport(db, "rptPictures", "").pages[0]).size(), 3u);
}

}  // namespace
}  // namespace quorlin
