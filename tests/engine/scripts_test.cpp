// Every script prints: a report in Latin, Greek, Cyrillic, CJK, Arabic,
// Hebrew and emoji, read back from its PDF with poppler, and the warnings of
// characters that no installed font can print.
#include <gtest/gtest.h>

#include <QString>

#include <nlohmann/json.hpp>

#include "engine/data/requester_db.h"
#include "engine/layout/layout.h"
#include "engine/render/render.h"
#include "engine/report/definition.h"
#include "engine/text/warnings.h"
#include "tests/engine/fixtures.h"

namespace quorlin::engine {
namespace {

using nlohmann::json;

// Collects warnings for the life of the test, then restores the default.
class CapturedWarnings {
 public:
  CapturedWarnings() {
    setWarningSink([this](const std::string& m) { messages.push_back(m); });
  }
  ~CapturedWarnings() { setWarningSink({}); }
  std::vector<std::string> messages;
};

const char* const kNames[] = {
    "Ångström Ελληνικά Кириллица",
    "中文 日本語 한국어 文字",  // 日 and 文 share their glyphs with Kangxi radicals
    "Emoji 😀🚀 ☺",
    "العربية 2024",
    "עברית abc",
    "Private \uE000 one",  // no font has a private-use character
    "Private \uE000 two",
    "Colour \U0001F970",  // only the colour emoji font has it, which the PDF shows as pictures
};

class ScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string sql = "CREATE TABLE tblWorld (ID INTEGER PRIMARY KEY, Name TEXT);";
    for (const char* name : kNames) sql += std::string("INSERT INTO tblWorld (Name) VALUES ('") + name + "');";
    quorlin::testing::makeDatabase(dir_.file("world.sqlite"), sql);
  }

  // rptWorld: each name in 9 pt Arial, once left and once right aligned.
  pages::Pages lay() {
    const json font = {{"name", "Arial"}, {"size", 9}};
    const json def = {
        {"name", "rptWorld"},
        {"recordSource", "tblWorld"},
        {"detail",
         {{"height", 300},
          {"controls",
           {{{"type", "textBox"}, {"name", "txtName"}, {"left", 0}, {"top", 0}, {"width", 5000}, {"height", 280},
             {"controlSource", "Name"}, {"font", font}},
            {{"type", "textBox"}, {"name", "txtMirror"}, {"left", 5200}, {"top", 0}, {"width", 4000}, {"height", 280},
             {"controlSource", "Name"}, {"font", font}, {"textAlign", "right"}}}}}},
    };
    RequesterDatabase db(dir_.file("world.sqlite"));
    return layoutReport(parseDefinition(def), db.selectRows("tblWorld", ""));
  }

  quorlin::testing::TempDir dir_;
};

TEST_F(ScriptsTest, PdfEmbedsTheFallbackFontsAndCarriesEveryScriptAsText) {
  CapturedWarnings warnings;
  const std::string pdf = dir_.file("world.pdf");
  render::writePdf(lay(), pdf);

  const std::string fonts = quorlin::testing::run("pdffonts '" + pdf + "'");
  for (const char* family : {"LiberationSans", "NotoSansCJK", "DejaVuSans", "Symbola"})
    EXPECT_NE(fonts.find(family), std::string::npos) << family << "\n" << fonts;
  EXPECT_EQ(fonts.find(" no  "), fonts.find(" no  yes"));  // every font: emb yes

  // poppler gives Arabic as presentation forms; NFKC makes them letters again.
  const QString text = QString::fromStdString(quorlin::testing::pdfText(pdf)).normalized(QString::NormalizationForm_KC);
  for (const char* expected : {"Ångström Ελληνικά Кириллица", "中文 日本語 한국어 文字", "العربية", "עברית", "Emoji 😀🚀 ☺"})
    EXPECT_TRUE(text.contains(QString::fromUtf8(expected))) << expected << "\n" << text.toStdString();
  // Not even through NFKC: the text layer has the ideographs, not the radicals.
  const std::string raw = quorlin::testing::pdfText(pdf);
  EXPECT_NE(raw.find("日本語"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("\u2F47"), std::string::npos) << raw;
  int status = -1;
  quorlin::testing::run("qpdf --check '" + pdf + "' >/dev/null 2>&1", &status);
  EXPECT_EQ(status, 0);
}

TEST_F(ScriptsTest, ACharacterNoFontCanPrintIsWarnedOncePerControl) {
  CapturedWarnings warnings;
  lay();
  const std::vector<std::string> expected = {
      "Report 'rptWorld': the control 'txtName' prints U+E000, which no installed font can print; it shows as an empty box or a blank.",
      "Report 'rptWorld': the control 'txtMirror' prints U+E000, which no installed font can print; it shows as an empty box or a blank.",
  };
  EXPECT_EQ(warnings.messages, expected);
  // A second run of the report tells again: the log names each run's faults.
  lay();
  EXPECT_EQ(warnings.messages.size(), 2 * expected.size());
}

TEST(Warnings, GoToStderrUnlessASinkIsSet) {
  setWarningSink({});
  ::testing::internal::CaptureStderr();
  warn("Report 'r': a test");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "warning: Report 'r': a test\n");
  // A failing sink does not fail the report.
  setWarningSink([](const std::string&) { throw std::runtime_error("log full"); });
  EXPECT_NO_THROW(warn("lost"));
  setWarningSink({});
}

}  // namespace
}  // namespace quorlin::engine
