/*
 * Loads and saves the server's settings through real files and compares fields or exact bytes.
 * Every test works in a temporary folder of its own, where REPORTS.DAT holds six values in a fixed
 * order. Failures reach the caller as texts in a MessageSink rather than as exceptions, so the
 * tests count the recorded messages and check that the settings, and after a failed save the file
 * too, stayed as they were.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "server/settings/settings.h"
#include "tests/support/temp_dir.h"

using namespace quorlin::settings;
using quorlin::testing::TempDir;

namespace {

struct RecordingSink : MessageSink {
  std::vector<std::string> messages;
  void showMessage(const std::string& text) override { messages.push_back(text); }
};

// Limit, directory, PDF driver, delimiter and two more numbers: texts are quoted, numbers are
// bare, and each value ends in CR LF.
const char kDefaultFile[] = "200\r\n\"/var/www/html/reports\"\r\n1\r\n\"|\"\r\n0\r\n0\r\n";

// Binary mode keeps the line ends for the byte comparisons; a file that cannot be opened reads as
// empty.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the file is complete before the next
// call reads it.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Saves with the directory the defaults hold and returns the settings as SaveSettings left them,
// which shows what an entry was turned into.
ServerSettings saveEntries(const std::string& folder, RecordingSink& sink, const std::string& limit,
                           const std::string& delimiter = "|", int pdf = 1) {
  ServerSettings s;
  SaveSettings(folder, s, sink, limit, s.ReportDirectory, pdf, delimiter, 0, 0);
  return s;
}

}  // namespace

TEST(LoadSettings, NoFileGivesDefaultsSilentlyAndWritesNothing) {
  TempDir dir;
  ServerSettings s;
  // Not the default, so the 200 below can only have been set by the load.
  s.MaxReports = 7;
  RecordingSink sink;
  LoadSettings(dir.path(), s, sink);
  EXPECT_EQ(s.MaxReports, 200);
  EXPECT_EQ(s.ReportDirectory, "/var/www/html/reports");
  EXPECT_TRUE(sink.messages.empty());
  EXPECT_FALSE(std::filesystem::exists(dir.file("REPORTS.DAT")));
}

TEST(SaveSettings, DefaultsGiveTheExactBytesAndReadBack) {
  TempDir dir;
  RecordingSink sink;
  saveEntries(dir.path(), sink, "200");
  EXPECT_TRUE(sink.messages.empty());
  EXPECT_EQ(readFile(dir.file("REPORTS.DAT")), kDefaultFile);
  ServerSettings back;
  back.MaxReports = 0;
  LoadSettings(dir.path(), back, sink);
  // Comparing the formatted texts covers all six fields at once.
  EXPECT_EQ(formatSettingsFile(back), kDefaultFile);
  EXPECT_FALSE(std::filesystem::exists(dir.file("REPORTS.DAT.tmp")));
}

TEST(LoadSettings, LenientReading) {
  struct Case {
    const char* name;
    std::string file;
    ServerSettings expected;
    bool message;
  };
  // These differ from the defaults and from one another, so a field kept, reset or mixed up with
  // its neighbour shows.
  ServerSettings before;  // what the fields held before the load
  before.MaxReports = 11;
  before.ReportDirectory = "old";
  before.PdfDriver = 5;
  before.QueryDelimiter = "#";
  before.StartupMode = 9;
  before.HideAccess = 8;
  auto with = [&](auto change) {
    ServerSettings s = before;
    change(s);
    return s;
  };
  // A short file applies what it has: limit, directory and driver change while the delimiter stays
  // "#", and a message is shown. An out-of-range number instead drops the whole load, even the
  // valid "/r" after it.
  const std::vector<Case> cases = {
      {"short file keeps the rest", "300\r\n\"/r\"\r\n0\r\n",
       with([](ServerSettings& s) { s.MaxReports = 300; s.ReportDirectory = "/r"; s.PdfDriver = 0; }), true},
      {"letters read as 0", "abc\r\n\"/r\"\r\nx1\r\n\";\"\r\n1\r\n1\r\n",
       with([](ServerSettings& s) { s = {0, "/r", 0, ";", 1, 1}; }), false},
      {"32768 fails the load", "32768\r\n\"/r\"\r\n1\r\n\"|\"\r\n0\r\n0\r\n", before, true},
      {"quoted comma read whole", "150,\"/srv/a,b\",  -1,\",\",1,0\r\n",
       with([](ServerSettings& s) { s = {150, "/srv/a,b", -1, ",", 1, 0}; }), false},
      {"minus one and LF ends", "-1\n\"d\"\n-1\n\"|\"\n-1\n-1\nrest is ignored\n",
       with([](ServerSettings& s) { s = {-1, "d", -1, "|", -1, -1}; }), false},
      {"unquoted text runs to the comma", "120,/plain/dir,1,|,0,1",
       with([](ServerSettings& s) { s = {120, "/plain/dir", 1, "|", 0, 1}; }), false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeFile(dir.file("REPORTS.DAT"), c.file);
    ServerSettings s = before;
    RecordingSink sink;
    LoadSettings(dir.path(), s, sink);
    EXPECT_EQ(formatSettingsFile(s), formatSettingsFile(c.expected)) << c.name;
    ASSERT_EQ(sink.messages.size(), c.message ? 1u : 0u) << c.name;
    if (c.message) {
      EXPECT_EQ(sink.messages[0].rfind("Error opening REPORT.DAT file: ", 0), 0u) << sink.messages[0];
    }
  }
}

TEST(SaveSettings, ReportLimitAndDelimiterTables) {
  struct Limit {
    const char* entry;
    int stored;
  };
  // Entries without a number give 200 and those under 100 are raised to 100. Halves round to the
  // even neighbour: 150.5 becomes 150 but 151.5 becomes 152.
  for (const Limit& c : {Limit{"abc", 200}, Limit{"", 200}, Limit{"50", 100}, Limit{"99.9", 100},
                         Limit{"100", 100}, Limit{"150.5", 150}, Limit{"151.5", 152},
                         Limit{"32767", 32767}, Limit{" 250 ", 250}, Limit{"-5", 100}}) {
    TempDir dir;
    RecordingSink sink;
    EXPECT_EQ(saveEntries(dir.path(), sink, c.entry).MaxReports, c.stored) << "'" << c.entry << "'";
    EXPECT_TRUE(sink.messages.empty()) << c.entry;
  }
  struct Delim {
    const char* entry;
    const char* stored;
  };
  // The first character is kept, not the first byte: "§" takes two bytes in UTF-8 and stays whole.
  for (const Delim& c : {Delim{"", "|"}, Delim{"||", "|"}, Delim{"ab", "a"}, Delim{"§x", "§"}}) {
    TempDir dir;
    RecordingSink sink;
    EXPECT_EQ(saveEntries(dir.path(), sink, "200", c.entry).QueryDelimiter, c.stored) << c.entry;
  }
}

TEST(SaveSettings, NothingChosenStoresMinusOneAndReadsBack) {
  TempDir dir;
  RecordingSink sink;
  ServerSettings s;
  SaveSettings(dir.path(), s, sink, "200", "/r", -1, "|", -1, -1);
  ServerSettings back;
  LoadSettings(dir.path(), back, sink);
  EXPECT_EQ(back.PdfDriver, -1);
  EXPECT_EQ(back.StartupMode, -1);
  EXPECT_EQ(back.HideAccess, -1);
  EXPECT_TRUE(sink.messages.empty());
}

TEST(SaveSettings, FailuresShowTheMessageAndKeepFileAndSettings) {
  TempDir dir;
  writeFile(dir.file("REPORTS.DAT"), kDefaultFile);
  {
    RecordingSink sink;
    ServerSettings s;
    s.ReportDirectory = "kept";
    // One above the largest limit accepted, 32767. The valid directory beside it must not be
    // stored either.
    SaveSettings(dir.path(), s, sink, "32768", "/new", 0, "|", 0, 0);
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].rfind("Error saving REPORTS.DAT file: ", 0), 0u);
    EXPECT_EQ(s.MaxReports, 200);
    EXPECT_EQ(s.ReportDirectory, "kept");
  }
  {
    RecordingSink sink;
    ServerSettings s;
    SaveSettings(dir.file("no-such-folder"), s, sink, "300", "/new", 0, "|", 0, 0);
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(s.MaxReports, 200) << "a file that cannot be opened changes nothing";
  }
  // Neither failed save has touched the file written at the start.
  EXPECT_EQ(readFile(dir.file("REPORTS.DAT")), kDefaultFile);
  // The failed save's new file is gone with it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}
