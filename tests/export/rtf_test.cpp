// The Rich Text writer: structure checked by rtf_check.py, text and pages as
// LibreOffice reads them.
#include <gtest/gtest.h>

#include "engine/export/export.h"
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

}  // namespace

TEST(RtfEscape, EscapesControlCharactersAndEverythingPastAscii) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain", "plain"},
      {"a\\b{c}d", "a\\\\b\\{c\\}d"},
      {"é", "\\u233?"},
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
  EXPECT_NE(rtf.find("\\u338?uvre \\{brace\\} \\\\ back"), std::string::npos);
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
