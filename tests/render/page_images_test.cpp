// The PDF writer's pages against stored renders: every shipped report and a
// specimen of what the page model can draw, rendered by poppler at 70 dpi and
// compared pixel by pixel with the renders in tests/render/reference (see the
// README there), with their fonts and text read back by pdffonts and
// pdftotext.
#include <gtest/gtest.h>

#include <QImage>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "engine/app/application.h"
#include "engine/app/test_report.h"
#include "engine/data/requester_db.h"
#include "engine/render/render.h"
#include "tests/support/temp_dir.h"

namespace quorlin::render {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The reports' Date(): 2026-03-14, so that the pages never change.
constexpr double kFixedNow = 46095.5;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + command);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (::pclose(p) != 0) ADD_FAILURE() << "failed: " << command;
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int pageCount(const std::string& pdf) {
  std::smatch m;
  const std::string info = run("pdfinfo '" + pdf + "'");
  return std::regex_search(info, m, std::regex("Pages:\\s+(\\d+)")) ? std::stoi(m[1]) : 0;
}

pages::TextItem text(int x, int y, int w, int h, std::string s, pages::HAlign align = pages::HAlign::Left,
                     double size = 10, bool bold = false, bool italic = false) {
  pages::TextItem t;
  t.rect = {x, y, w, h};
  t.text = s;
  t.lines = {s};
  t.font.pointSize = size;
  t.font.bold = bold;
  t.font.italic = italic;
  t.align = align;
  return t;
}

// Kerning pairs, every face, the three alignments, the fallback fonts'
// scripts, a text cut at its box, several lines, colours, borders, lines and
// boxes; then a landscape page, as a page size changes within a document.
pages::Pages specimen() {
  using pages::HAlign;
  pages::Pages p;
  p.caption = "Specimen";
  pages::Page& a = p.pages.emplace_back();
  a.items.push_back(text(1440, 1000, 9000, 560, "AVATAR Typewriter WAVE To Yo LT", HAlign::Left, 22, true));
  const char* const faces[] = {"Regular AV Wa", "Bold AV Wa", "Italic AV Wa", "Bold Italic AV Wa"};
  for (int i = 0; i < 4; ++i) {
    a.items.push_back(text(1440, 1800 + 300 * i, 3000, 280, faces[i], HAlign::Left, 10, i % 2 == 1, i >= 2));
    a.items.push_back(text(4600, 1800 + 300 * i, 2400, 280, "1,234,567.89", HAlign::Right, 10, i % 2 == 1, i >= 2));
    a.items.push_back(text(7200, 1800 + 300 * i, 2400, 280, "Centred", HAlign::Center, 10, i % 2 == 1, i >= 2));
  }
  const char* const scripts[] = {"Ångström Ελληνικά Кириллица", "中文 日本語 한국어 文字", "العربية 2024",
                                 "עברית abc", "Emoji 😀🚀 ☺"};
  for (int i = 0; i < 5; ++i) {
    a.items.push_back(text(1440, 3200 + 300 * i, 4200, 280, scripts[i], HAlign::Left, 9));
    a.items.push_back(text(5800, 3200 + 300 * i, 4200, 280, scripts[i], HAlign::Right, 9));
  }
  pages::TextItem cut = text(1440, 4900, 1400, 280, "A text far wider than its box");
  a.items.push_back(cut);
  pages::TextItem framed = text(3200, 4900, 3000, 280, "Framed on yellow", HAlign::Center, 10, true);
  framed.background = pages::Color{255, 240, 160};
  framed.border = pages::Color{200, 0, 0};
  framed.borderWidthTwips = 30;
  framed.color = {0, 0, 160};
  a.items.push_back(framed);
  pages::TextItem under = text(6400, 4900, 3000, 280, "Underlined text");
  under.font.underline = true;
  a.items.push_back(under);
  pages::TextItem lines = text(1440, 5400, 4000, 800, "", HAlign::Left, 10);
  lines.lines = {"First line of three", "second line", "third"};
  lines.text = "First line of three second line third";
  a.items.push_back(lines);
  a.items.push_back(pages::LineItem{1440, 6400, 10400, 6400, {0, 0, 0}, 15});
  a.items.push_back(pages::LineItem{1440, 6600, 10400, 6600, {0, 128, 0}, 60});
  a.items.push_back(pages::LineItem{1440, 6800, 4000, 8200, {0, 0, 200}, 20});
  a.items.push_back(pages::BoxItem{{4400, 6800, 2000, 1400}, pages::Color{200, 220, 255}, std::nullopt, 15});
  a.items.push_back(pages::BoxItem{{6800, 6800, 2000, 1400}, std::nullopt, pages::Color{0, 0, 0}, 45});
  a.items.push_back(pages::BoxItem{{9000, 6800, 1400, 1400}, pages::Color{255, 200, 200}, pages::Color{120, 0, 0}, 15});
  pages::Page& b = p.pages.emplace_back();
  b.widthTwips = 16838;
  b.heightTwips = 11906;
  b.items.push_back(text(1440, 1440, 13000, 400, "Landscape: page two of the specimen", HAlign::Center, 16, true));
  b.items.push_back(pages::LineItem{1440, 2000, 15398, 2000, {0, 0, 0}, 15});
  return p;
}

struct Document {
  std::string name;
  pages::Pages report;
  bool textStored;  // pdftotext's text stored beside the renders
};

std::vector<Document> documents(const TempDir& dir) {
  std::vector<Document> out;
  {
    engine::RequesterDatabase sales(QUORLIN_SAMPLE_DB, engine::DatabaseAccess::ReadOnly);
    for (const char* name : {"rptSales", "rptCustomers"})
      out.push_back({name, engine::openReport(sales, name, "", kFixedNow), true});
  }
  testing::makeQueueDatabases(dir.path());
  const std::string archive = dir.file("Reportqueuearchive.mdb");
  engine::installTestReport(archive);
  engine::RequesterDatabase test(archive);
  out.push_back({"rptTest", engine::openReport(test, "rptTest", "", kFixedNow), true});
  out.push_back({"specimen", specimen(), false});
  return out;
}

// Page `page` (from 1) of `pdf` as poppler renders it at 70 dpi, in the
// stored renders' 256 colours (Qt's fixed palette, no dithering), which keeps
// them small and maps a pixel the same way whichever writer drew it.
QImage pageImage(const std::string& pdf, int page, const std::string& stem) {
  run("pdftoppm -r 70 -png -f " + std::to_string(page) + " -l " + std::to_string(page) + " -singlefile '" + pdf +
      "' '" + stem + "'");
  return QImage(QString::fromStdString(stem + ".png"))
      .convertToFormat(QImage::Format_RGB32)
      .convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither);
}

// Pixels of `a` that no pixel within one pixel of the same place in `b`
// matches within `tolerance` in every channel: antialiasing and a shift of
// less than a pixel pass, a missing, extra or moved glyph does not.
// Each such pixel is painted red on `marks` when given.
int unmatchedPixels(const QImage& a, const QImage& b, int tolerance, QImage* marks = nullptr) {
  int count = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y);
      bool matched = false;
      for (int dy = -1; dy <= 1 && !matched; ++dy)
        for (int dx = -1; dx <= 1 && !matched; ++dx) {
          const int qx = x + dx, qy = y + dy;
          if (qx < 0 || qy < 0 || qx >= b.width() || qy >= b.height()) continue;
          const QRgb q = b.pixel(qx, qy);
          matched = std::abs(qRed(p) - qRed(q)) <= tolerance && std::abs(qGreen(p) - qGreen(q)) <= tolerance &&
                    std::abs(qBlue(p) - qBlue(q)) <= tolerance;
        }
      if (matched) continue;
      ++count;
      if (marks) marks->setPixel(x, y, qRgb(255, 0, 0));
    }
  }
  return count;
}

// A pixel matches within this many levels of 255 in each channel, and a page
// may have this many pixels (of some 470,000) that match nothing near them:
// antialiasing on a coloured ground, pushed over a step of the palette. A
// missing or moved word leaves far more.
constexpr int kChannelTolerance = 64;
constexpr int kUnmatchedPerPage = 16;

TEST(PageImages, EveryPageLooksAsStoredAndEveryFontIsEmbedded) {
  TempDir dir;
  const char* writeTo = std::getenv("QUORLIN_WRITE_RENDER_REFERENCES");
  for (const Document& doc : documents(dir)) {
    SCOPED_TRACE(doc.name);
    const std::string pdf = dir.file(doc.name + ".pdf");
    writePdf(doc.report, pdf);
    if (const char* diffs = std::getenv("QUORLIN_RENDER_DIFFS"))
      fs::copy_file(pdf, std::string(diffs) + "/" + doc.name + ".pdf", fs::copy_options::overwrite_existing);
    const int n = pageCount(pdf);
    ASSERT_EQ(n, static_cast<int>(doc.report.pages.size()));
    const std::string text = run("pdftotext -enc UTF-8 '" + pdf + "' -");
    for (int i = 1; i <= n; ++i) {
      SCOPED_TRACE("page " + std::to_string(i));
      const std::string page = doc.name + "-" + std::to_string(i);
      const QImage drawn = pageImage(pdf, i, dir.file(page));
      const QString storedPath = QString::fromStdString(std::string(RENDER_REFERENCES) + "/" + page + ".png");
      if (writeTo) {
        ASSERT_TRUE(drawn.save(storedPath, "PNG", 0));
        continue;
      }
      const QImage now = drawn.convertToFormat(QImage::Format_RGB32);
      const QImage stored = QImage(storedPath).convertToFormat(QImage::Format_RGB32);
      ASSERT_FALSE(stored.isNull());
      ASSERT_EQ(now.size(), stored.size());
      // QUORLIN_RENDER_DIFFS=DIR keeps each page with its faults in red there.
      const char* diffs = std::getenv("QUORLIN_RENDER_DIFFS");
      QImage marks = now;
      EXPECT_LE(unmatchedPixels(now, stored, kChannelTolerance, &marks), kUnmatchedPerPage) << "drawn, not stored";
      EXPECT_LE(unmatchedPixels(stored, now, kChannelTolerance, &marks), kUnmatchedPerPage) << "stored, not drawn";
      if (diffs) marks.save(QString::fromStdString(std::string(diffs) + "/" + page + ".png"));
    }
    const std::string storedText = std::string(RENDER_REFERENCES) + "/" + doc.name + ".txt";
    if (writeTo && doc.textStored) std::ofstream(storedText) << text;
    if (!writeTo && doc.textStored) {
      EXPECT_EQ(text, readFile(storedText));
    }
    // Every font row of pdffonts says "emb yes".
    const std::string fonts = run("pdffonts '" + pdf + "'");
    std::istringstream rows(fonts);
    int embedded = 0;
    for (std::string row; std::getline(rows, row);) {
      std::smatch m;
      if (!std::regex_search(row, m, std::regex(" (yes|no) +(yes|no) +(yes|no) +\\d+ +\\d+$"))) continue;
      EXPECT_EQ(m[1], "yes") << row;
      ++embedded;
    }
    EXPECT_GT(embedded, 0) << fonts;
  }
}

}  // namespace
}  // namespace quorlin::render
