// What every pages writer does alike: an empty report still gives a sound
// file, and a failed write leaves nothing under the requested name.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "engine/export/export.h"
#include "tests/export/readers.h"
#include "tests/support/temp_dir.h"

using namespace quorlin;
using namespace quorlin::testing;

namespace {
struct Format {
  const char* code;
  const char* extension;
  const char* checker;
};
constexpr Format kFormats[] = {{"RTF", ".rtf", "rtf_check.py"}, {"XLS", ".xls", "xls_check.py"},
                               {"HTM", ".htm", "html_check.py"}};
}  // namespace

TEST(PagesWriters, AReportWithoutPagesOrBandsGivesASoundFile) {
  TempDir dir;
  pages::Pages empty;
  for (const Format& f : kFormats) {
    const std::string path = dir.file(std::string("empty") + f.extension);
    exporting::pagesWriterFor(f.code)(empty, path);
    auto found = runChecker(f.checker, path);
    EXPECT_TRUE(found["errors"].empty()) << f.code << ": " << found["errors"].dump();
  }
}

TEST(PagesWriters, AnUnwritableTargetFailsAndLeavesNoFile) {
  TempDir dir;
  pages::Pages empty;
  std::filesystem::create_directory(dir.file("taken.rtf"));  // a folder where the file should go
  for (const Format& f : kFormats) {
    const std::string missing = dir.file(std::string("no/such/folder/out") + f.extension);
    EXPECT_THROW(exporting::pagesWriterFor(f.code)(empty, missing), std::runtime_error) << f.code;
  }
  EXPECT_THROW(exporting::writeRtf(empty, dir.file("taken.rtf")), std::runtime_error);
  // The folder only: no temporary file left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

// A recycled report name: the new file takes the name whole, a reader who
// opened the old file keeps reading the old bytes, and nothing else is left.
TEST(PagesWriters, AFileOfTheSameNameIsReplacedWhole) {
  TempDir dir;
  pages::Pages empty;
  const std::string path = dir.file("Report1.rtf");
  { std::ofstream(path) << "the earlier report"; }
  std::ifstream earlier(path);
  exporting::writeRtf(empty, path);
  EXPECT_TRUE(runChecker("rtf_check.py", path)["errors"].empty());
  std::string old((std::istreambuf_iterator<char>(earlier)), std::istreambuf_iterator<char>());
  EXPECT_EQ(old, "the earlier report");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}
