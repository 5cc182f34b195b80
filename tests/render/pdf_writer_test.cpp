// The PDF writer's document: metadata, links and outline entries as qpdf and
// pdfinfo read them, and the all-or-nothing file of an unfinished document.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <QImage>

#include <cstdio>
#include <filesystem>

#include "engine/render/pdf_writer.h"
#include "tests/support/full_disk.h"
#include "tests/support/temp_dir.h"

namespace quorlin::render {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The output is read to its end before pclose, so the command cannot block on a full pipe. A
// non-zero exit fails the test but still returns the text for later messages.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + command);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << command;
  return out;
}

// The text is given both whole and as its single line, as no line breaking happens here.
pages::Page pageWith(const std::string& text) {
  pages::Page page;
  pages::TextItem t;
  t.rect = {1440, 1440, 6000, 300};
  t.text = text;
  t.lines = {text};
  page.items.push_back(t);
  return page;
}

// The objects of qpdf's JSON view (qpdf 11: "qpdf" [header, objects]).
json objects(const std::string& pdf) {
  // Leaving out stream data keeps the JSON small, since only dictionaries are examined. at()
  // throws if the layout is not the expected one.
  const json doc = json::parse(run("qpdf --json --json-stream-data=none '" + pdf + "'"));
  return doc.at("qpdf").at(1);
}

TEST(PdfWriter, CarriesMetadataLinksAndAnOutline) {
  testing::TempDir dir;
  const std::string path = dir.file("doc.pdf");
  PdfWriter writer;
  // 2026-03-14 12:00 UTC.
  writer.open(path, {"Quarterly Überblick", "Report Team", std::chrono::system_clock::from_time_t(1773489600)});
  writer.addPage(pageWith("First page"));
  // Quotes, a backslash, parentheses and a letter beyond ASCII: the PDF
  // keeps a URI in a string of its own syntax.
  writer.addLink({1440, 1440, 3000, 300}, "https://example.org/q?a='b'&c=\\d(e&f=ü");
  writer.addPage(pageWith("Second page"));
  // Page indexes count from 0, so 1 is the second page. The returned number is what makes January
  // a child of Region North.
  const int north = writer.addOutlineEntry("Region North", 1, 1440);
  writer.addOutlineEntry("January", 1, 2000, north);
  EXPECT_EQ(writer.pageCount(), 2);
  // The tools below read the file from disk, so the document must be finished first.
  writer.finish();

  const std::string info = run("pdfinfo '" + path + "'");
  EXPECT_NE(info.find("Title:           Quarterly Überblick"), std::string::npos) << info;
  EXPECT_NE(info.find("Author:          Report Team"), std::string::npos) << info;
  EXPECT_NE(info.find("Creator:         Quorlin"), std::string::npos) << info;
  EXPECT_NE(info.find("Sat Mar 14 12:00:00 2026 UTC"), std::string::npos) << info;

  std::vector<std::string> uris, titles;
  const json all = objects(path);
  for (const auto& [id, object] : all.items()) {
    // Plain objects keep their content under "value", while stream objects do not and are taken as
    // they are. Values that are not dictionaries are skipped, because value() throws on them.
    const json& value = object.contains("value") ? object["value"] : object;
    if (!value.is_object()) continue;
    if (value.value("/Subtype", "") == "/Link" && value.contains("/A"))
      uris.push_back(value["/A"].value("/URI", ""));
    // The document information also has a /Title; only outline entries have a /Parent as well.
    if (value.contains("/Title") && value.contains("/Parent")) titles.push_back(value["/Title"].get<std::string>());
  }
  ASSERT_EQ(uris.size(), 1u);
  // "u:" is qpdf's mark for a text string. The backslash becomes %5C, the opening parenthesis %28,
  // and ü its two UTF-8 bytes %C3%BC, while quotes, = and & stay as they are.
  EXPECT_EQ(uris[0], "u:https://example.org/q?a='b'&c=%5Cd%28e&f=%C3%BC");
  // The order of objects in a PDF need not follow the outline, so the titles are sorted before
  // comparing.
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"u:January", "u:Region North"}));
  EXPECT_NE(run("pdftotext '" + path + "' -").find("Second page"), std::string::npos);
}

PdfDocumentInfo titled(const std::string& title) {
  PdfDocumentInfo info;
  info.title = title;
  return info;
}

// Calls out of order raise logic_error, while a path that cannot be written raises runtime_error.
TEST(PdfWriter, RefusesMisuseAndLeavesNothingUnlessFinished) {
  testing::TempDir dir;
  {
    PdfWriter writer;
    EXPECT_THROW(writer.addPage(pageWith("x")), std::logic_error);
    writer.open(dir.file("abandoned.pdf"), titled("Abandoned"));
    EXPECT_THROW(writer.addLink({0, 0, 10, 10}, "https://example.org"), std::logic_error);
    writer.addPage(pageWith("Only page"));
    // With one page added, only index 0 exists, so an entry cannot point ahead to a page still to
    // come. Below, 7 is a parent number that was never returned.
    EXPECT_THROW(writer.addOutlineEntry("Later", 1, 0), std::logic_error);
    EXPECT_THROW(writer.addOutlineEntry("Orphan", 0, 0, 7), std::logic_error);
    EXPECT_THROW(writer.open(dir.file("again.pdf"), titled("Again")), std::logic_error);
  }
  // The writer was destroyed with a page added but no finish(), so neither the target nor a
  // partial file may remain. The refused second open must not have created again.pdf either.
  EXPECT_TRUE(fs::is_empty(dir.path()));

  EXPECT_THROW(PdfWriter().open(dir.file("no/such/folder/x.pdf"), titled("Missing")), std::runtime_error);

  // A document without pages still has the one page a PDF needs.
  PdfWriter empty;
  empty.open(dir.file("empty.pdf"), titled("Empty"));
  empty.finish();
  EXPECT_NE(run("pdfinfo '" + dir.file("empty.pdf") + "'").find("Pages:           1"), std::string::npos);
}

// A disk that fills while later pages are written (by the writer's cairo
// thread) fails the document in the caller's hands and leaves no file.
TEST(PdfWriter, ADiskFullOnALaterPageFailsTheDocument) {
  quorlin::testing::FullDisk disk(64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  pages::Page page;
  for (int row = 0; row < 60; ++row) {  // distinct texts, so each page adds bytes
    pages::TextItem t;
    t.rect = {1440, 1440 + 240 * row, 9000, 240};
    t.lines = {t.text = "Row " + std::to_string(row) + " of a page that fills the disk in time"};
    page.items.push_back(t);
  }
  bool failed = false;
  try {
    PdfWriter writer;
    writer.open(disk.file("full.pdf"), titled("Full"));
    for (int k = 0; k < 400; ++k) writer.addPage(page);
    writer.finish();
  } catch (const std::runtime_error& e) {
    failed = true;
    EXPECT_NE(std::string(e.what()).find("full.pdf"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(failed) << "400 pages fit in 64 KB";
  for (const auto& entry : fs::directory_iterator(disk.path()))  // neither the file nor its temporary one
    EXPECT_NE(entry.path().filename().string().rfind("full.pdf", 0), 0u) << entry.path();
}

// Drawing joined into one call per kind and colour still stacks as drawn:
// a fill drawn over text covers it although fills of its colour began
// under the text, and text on one baseline in one font, in several items,
// stands where each item puts it.
TEST(PdfWriter, KeepsTheStackingAndPlacesOfJoinedDrawing) {
  testing::TempDir dir;
  const std::string path = dir.file("stack.pdf");
  pages::Page page;
  const pages::Color red{255, 0, 0};
  pages::BoxItem under;  // opens the red fills' batch, before any text
  under.rect = {1440, 1440, 2880, 720};
  under.fill = red;
  page.items.push_back(under);
  pages::TextItem hidden;
  hidden.rect = {1440, 1440, 2880, 720};
  hidden.text = "HIDDEN";
  hidden.lines = {hidden.text};
  hidden.font.pointSize = 24;
  page.items.push_back(hidden);
  pages::BoxItem cover = under;  // joins the red batch, over the text
  page.items.push_back(cover);
  // Three columns on one baseline, each item's text long enough that the
  // widths' rounding in the PDF, carried from one item into the next, would
  // move the next one.
  for (int k = 0; k < 3; ++k) {
    pages::TextItem column;
    column.rect = {1440 + 1800 * k, 4320, 1700, 300};
    column.text = "Col" + std::to_string(k) + "CCCCCCCCCCCCC";
    column.lines = {column.text};
    column.font.pointSize = 7;
    page.items.push_back(column);
  }
  PdfWriter writer;
  writer.open(path, {});
  writer.addPage(page);
  writer.finish();

  run("pdftoppm -r 72 -png -singlefile '" + path + "' '" + dir.file("stack") + "'");
  const QImage image = QImage(QString::fromStdString(dir.file("stack.png"))).convertToFormat(QImage::Format_RGB32);
  ASSERT_FALSE(image.isNull());
  // 72 dpi: a point a pixel, 20 twips each. The box's inside is red only.
  for (int y = 74; y < 106; ++y)
    for (int x = 74; x < 214; ++x) ASSERT_EQ(image.pixel(x, y), qRgb(255, 0, 0)) << x << "," << y;
  const std::string text = run("pdftotext -bbox '" + path + "' -");
  EXPECT_EQ(text.find("HIDDEN") != std::string::npos, true);  // still in the text layer, only covered
  std::vector<double> starts;
  for (int k = 0; k < 3; ++k) {
    const std::string word = "Col" + std::to_string(k) + "CCCCCCCCCCCCC</word>";
    const auto at = text.find(word);
    ASSERT_NE(at, std::string::npos) << text;
    starts.push_back(std::stod(text.substr(text.rfind("xMin=\"", at) + 6)));
  }
  EXPECT_NEAR(starts[1] - starts[0], 90.0, 0.005);
  EXPECT_NEAR(starts[2] - starts[0], 180.0, 0.005);
}

}  // namespace
}  // namespace quorlin::render
