#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include <gtest/gtest.h>

#include "engine/formats/formats.h"
#include "platform/pdf_file.h"
#include "platform/printers.h"
#include "server/queue/produce_report.h"
#include "server/queue/produce_report_internal.h"
#include "sqlite/sqlite.h"
#include "tests/queue/engines.h"
#include "tests/support/full_disk.h"
#include "tests/support/stand_in_access.h"
#include "tests/support/temp_dir.h"

using namespace quorlin;
using quorlin::testing::StandInLog;
using quorlin::testing::TempDir;

namespace {

class ProduceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quorlin::testing::makeQueueDatabases(dir.path());
    settings.ReportDirectory = dir.path();
    db = dir.file("Reportqueuearchive.mdb");
  }
  // Returns ProduceReport's text: "No Error" or the failure message. The file name is built from
  // the format code, so RAW gives Report1.RAW here, while the queue loop's own naming gives that
  // format the extension XLS. `current` is shared by the calls of one test, which lets the second
  // call find the database already open.
  std::string produce(const std::string& path, const std::string& format,
                      const std::string& report = "rptTest", const std::string& queryName = "qryTest",
                      const std::string& queryText = "", const std::string& where = "") {
    return queue::ProduceReport(*app, settings, path, current, report, queryName, queryText, where,
                                "Report1." + format, format);
  }
  // The log keeps growing through a test, so a test notes its size before a call and passes it
  // here to see only what that call did.
  std::vector<std::string> callsFrom(std::size_t first) const {
    return {log.calls.begin() + static_cast<long>(first), log.calls.end()};
  }

  TempDir dir;
  settings::ServerSettings settings;
  StandInLog log;
  // Built from `log`, so it has to be declared after it: members are initialised in declaration
  // order and destroyed in reverse, which means the log outlives the engine that writes to it.
  std::unique_ptr<queue::AccessApplication> app = quorlin::testing::makeStandInAccess(log);
  // `current` is the path of the open database as ProduceReport leaves it, and empty when none is
  // open.
  std::string current, db;
};

}  // namespace

TEST(SplitQueryField, TheHistoricSplitRule) {
  struct Case {
    const char* field;
    const char* delimiter;
    std::vector<std::string> items;
  };
  // Two rules explain the odd rows. A delimiter at the very start of what remains does not split,
  // and only one character is skipped after a split, whatever the delimiter's length. So "a||b||c"
  // with "||" gives "a", leaves "|b||c", gives "|b" and leaves "|c". Blanks before a delimiter
  // stay ("a "), while those after it and at the outer ends go.
  const std::vector<Case> cases = {
      {"a|b", "|", {"a", "b"}},
      {"a|b|", "|", {"a", "b", ""}},
      {"a||b", "|", {"a", "|b"}},
      {"|a", "|", {"|a"}},
      {"a | b", "|", {"a ", "b"}},
      {"  a  ", "|", {"a"}},
      {"a|b", "", {"a|b"}},
      {"a||b||c", "||", {"a", "|b", "|c"}},
      {"", "|", {""}},
      {"x", "|", {"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(queue::splitQueryField(c.field, c.delimiter), c.items) << c.field;
  std::string hundred, hundredOne;
  for (int i = 0; i < 100; ++i) hundred += "q" + std::to_string(i) + (i < 99 ? "|" : "");
  // The limit is 100 items: 99 delimiters still pass, and the one added below makes a 101st item,
  // which throws.
  EXPECT_EQ(queue::splitQueryField(hundred, "|").size(), 100u);
  hundredOne = hundred + "|last";
  EXPECT_THROW(queue::splitQueryField(hundredOne, "|"), std::out_of_range);
}

TEST_F(ProduceTest, RewritesEachNamedQueryOrRefusesUnequalLists) {
  app->OpenCurrentDatabase(db, false, "");
  EXPECT_EQ(queue::ApplyQueries(*app, settings, "a|b", "s1|s2"), "No Error");
  EXPECT_EQ(log.querySql["a"], "s1");
  EXPECT_EQ(log.querySql["b"], "s2");
  // Emptied so that the check after the mismatch shows that not even the first query was
  // rewritten: the counts are compared before any text is stored.
  log.querySql.clear();
  EXPECT_EQ(queue::ApplyQueries(*app, settings, "a|b", "only one"), queue::kQueryCountMismatch);
  EXPECT_TRUE(log.querySql.empty());
  // A trailing delimiter names the empty query, which does not exist; the
  // queries before it keep their new text.
  EXPECT_THROW(queue::ApplyQueries(*app, settings, "a|b|", "s1|s2|"), queue::AutomationError);
  // The log was cleared above, so this text can only come from the call that threw.
  EXPECT_EQ(log.querySql["a"], "s1");
}

TEST_F(ProduceTest, OpensOnceReopensOnACaseChangeAndForgetsAClosedDatabase) {
  ASSERT_EQ(produce(db, "RTF"), "No Error");
  ASSERT_EQ(produce(db, "RTF"), "No Error");
  EXPECT_EQ(log.calls[0], "OpenCurrentDatabase " + db);
  // Two requests and one open: the second finds its path equal to `current`.
  EXPECT_EQ(std::count(log.calls.begin(), log.calls.end(), "OpenCurrentDatabase " + db), 1);
  EXPECT_EQ(current, db);

  // Same file, other letter case: closed and opened again (the open fails
  // here, since this file system tells case apart).
  std::string upper = dir.file("REPORTQUEUEARCHIVE.MDB");
  auto before = log.calls.size();
  EXPECT_NE(produce(upper, "RTF").find("REPORTQUEUEARCHIVE.MDB"), std::string::npos);
  EXPECT_EQ(callsFrom(before)[0], "CloseCurrentDatabase");
  EXPECT_EQ(callsFrom(before)[1], "OpenCurrentDatabase " + upper);
  EXPECT_EQ(current, "") << "the former database is closed, and nothing opened";

  // The next request opens its database without closing anything first.
  before = log.calls.size();
  ASSERT_EQ(produce(db, "RTF"), "No Error");
  EXPECT_EQ(callsFrom(before)[0], "OpenCurrentDatabase " + db);
  EXPECT_EQ(current, db);
}

TEST_F(ProduceTest, DeletesTheOldFileBeforeAnyFailure) {
  const std::string old = dir.file("Report1.RTF");
  std::ofstream(old) << "yesterday's report";
  EXPECT_EQ(produce(db, "RTF", "rptNone"), "The report 'rptNone' does not exist.");
  EXPECT_FALSE(std::filesystem::exists(old));

  std::ofstream(old) << "yesterday's report";
  // The lists are refused for their unequal length before a report is opened, yet the old file is
  // already gone, so a caller cannot take yesterday's report for today's.
  EXPECT_EQ(produce(db, "RTF", "rptTest", "a|b", "only one"), queue::kQueryCountMismatch);
  EXPECT_FALSE(std::filesystem::exists(old));
}

TEST_F(ProduceTest, BlankQueryTextSkipsRewriting) {
  // Three spaces count as no text, so the query keeps its saved definition even though a name is
  // given.
  ASSERT_EQ(produce(db, "RTF", "rptTest", "qryTest", "   "), "No Error");
  EXPECT_TRUE(log.querySql.empty());
  ASSERT_EQ(produce(db, "RTF", "rptTest", "qryTest", "SELECT 1"), "No Error");
  EXPECT_EQ(log.querySql["qryTest"], "SELECT 1");
}

TEST_F(ProduceTest, EachFormatTakesItsBranch) {
  // Without this, the first case's calls would begin with OpenCurrentDatabase and not match its
  // list.
  produce(db, "RTF");  // opens the database
  struct Case {
    const char* format;
    std::vector<std::string> calls;
  };
  const std::string p = dir.path() + "/Report1.";
  // Formats that render the report open it in preview with the where text, output it and close it.
  // RAW, RAWX and CSV export the query directly, so no report is opened and the where text does
  // not show up in the call. The double space look of "where= x=1" comes from the leading blank in
  // the text passed below.
  const std::vector<Case> cases = {
      {"RTF", {"OpenReport rptTest view=2 where= x=1", "OutputTo Rich Text Format (*.rtf) " + p + "RTF", "Close"}},
      {"XLS", {"OpenReport rptTest view=2 where= x=1", "OutputTo Microsoft Excel (*.xls) " + p + "XLS", "Close"}},
      {"SNP", {"OpenReport rptTest view=2 where= x=1", "OutputTo Snapshot Format " + p + "SNP", "Close"}},
      {"HTM", {"OpenReport rptTest view=2 where= x=1", "OutputTo HTML (*.html) " + p + "HTM", "Close"}},
      {"RAW", {"TransferSpreadsheet qryTest " + p + "RAW"}},
      {"XLSX", {"OpenReport rptTest view=2 where= x=1", "OutputTo Excel Workbook (*.xlsx) " + p + "XLSX", "Close"}},
      {"RAWX", {"TransferSpreadsheet qryTest " + p + "RAWX"}},
      {"CSV", {"TransferText qryTest " + p + "CSV"}},
  };
  for (const auto& c : cases) {
    auto before = log.calls.size();
    EXPECT_EQ(produce(db, c.format, "rptTest", "qryTest", "", " x=1"), "No Error") << c.format;
    EXPECT_EQ(callsFrom(before), c.calls) << c.format;
  }
  // RAW takes the whole QueryName as one name.
  EXPECT_EQ(produce(db, "RAW", "rptTest", "a|b"), "The table or query 'a|b' does not exist.");
}

TEST_F(ProduceTest, AFailedOutputLeavesThePreviewOpenAndReturnsTheMessage) {
  log.failOn["OutputTo"] = "The disk is full.";
  auto before = log.calls.size();
  EXPECT_EQ(produce(db, "RTF"), "The disk is full.");
  auto calls = callsFrom(before);
  // The comparison is with the whole entry, so a "CloseCurrentDatabase" would not be counted as a
  // "Close".
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Close"), 0);
}

namespace {
// The printers' stores live under a configuration folder of the test's own.
class PdfTest : public ProduceTest {
 protected:
  void SetUp() override {
    ProduceTest::SetUp();
    // Must be set before a test installs a printer. The variable belongs to the whole process, so
    // TearDown removes it before later tests run and before the folder goes.
    setenv("QUORLIN_CONFIG_HOME", config.path().c_str(), 1);
  }
  void TearDown() override { unsetenv("QUORLIN_CONFIG_HOME"); }
  TempDir config;
};

// A file that cannot be opened reads as an empty string, so a missing report fails the content
// checks instead of throwing.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST_F(PdfTest, EachDriverWritesThePdfWhereItWasTold) {
  platform::installPrinters();
  // Driver 1 goes first, under the default printer that installPrinters leaves. Driver 0 needs the
  // Adobe printer as default, and that change is not undone.
  for (int driver : {1, 0}) {
    settings.PdfDriver = static_cast<std::int16_t>(driver);
    if (driver == 0) platform::setDefaultPrinter(platform::kAdobePrinterName);
    ASSERT_EQ(produce(db, "PDF"), "No Error") << driver;
    // rfind with position 0 matches only at the start, so this tests for the PDF signature as a
    // prefix.
    EXPECT_EQ(slurp(dir.file("Report1.PDF")).rfind("%PDF-", 0), 0u) << driver;
  }
}

TEST_F(PdfTest, APrintThatWouldLandElsewhereFailsAndOverwritesNothing) {
  // The Adobe driver is not installed: its key is missing, the writes are
  // ignored, and the request fails with a text that says so.
  platform::installPrinter(platform::kWin2PdfPrinterName);
  settings.PdfDriver = 0;
  std::string result = produce(db, "PDF");
  EXPECT_NE(result.find("Acrobat PDFWriter"), std::string::npos) << result;
  EXPECT_FALSE(std::filesystem::exists(dir.file("Report1.PDF")));

  // Win2PDF is the default and still points at an older report: printing
  // would overwrite it, so nothing is printed.
  settings.PdfDriver = 1;
  // This print leaves Win2PDF pointing at Report1.PDF, the file that must survive the next
  // request.
  ASSERT_EQ(produce(db, "PDF", "rptSales"), "No Error");
  platform::installPrinter(platform::kAdobePrinterName);
  settings.PdfDriver = 0;
  auto before = log.calls.size();
  // Called directly because produce() would name Report1.PDF again, and the old file of that name
  // is deleted at the start of a request. With Report2.PDF, Report1.PDF stays as the witness.
  result = queue::ProduceReport(*app, settings, db, current, "rptTest", "", "", "", "Report2.PDF", "PDF");
  EXPECT_NE(result.find("default printer is 'Win2PDF'"), std::string::npos) << result;
  EXPECT_EQ(callsFrom(before), std::vector<std::string>{}) << "nothing printed";
  EXPECT_NE(slurp(dir.file("Report1.PDF")).find("rptSales"), std::string::npos);
}

TEST_F(ProduceTest, QueueDatabasesAreNoRequestsDatabase) {
  const std::string queuePath = dir.file("Reportqueue.mdb");
  const std::string queueCopy = dir.file("copy.db");
  // The copy has another name and extension, so refusing it shows that a queue is recognised by
  // its content and not by its file name.
  std::filesystem::copy_file(queuePath, queueCopy);
  for (const std::string& path : {queuePath, queueCopy}) {
    for (const char* format : {"RAW", "RTF"}) {
      const std::string result = produce(path, format, "rptTest", "tblReportQueue");
      EXPECT_EQ(result, "The database " + path +
                            " is a report queue and cannot be a request's database: name the database "
                            "that holds the report.")
          << format;
      EXPECT_FALSE(std::filesystem::exists(dir.file(std::string("Report1.") + format)));
    }
  }
  // The archive serves the test report, but never its table of past requests.
  EXPECT_EQ(produce(db, "RAW", "rptTest", "qryTest", "Select * from tblTest"), "No Error");
  // The table is found whatever the letter case of its name, and below also when only the query
  // text mentions it.
  EXPECT_NE(produce(db, "RAW", "rptTest", "TBLREPORTQUEUEARCHIVE").find("which no report may read"), std::string::npos);
  EXPECT_NE(produce(db, "RTF", "rptTest", "qryTest", "SELECT * FROM tblReportQueueArchive").find("which no report may read"),
            std::string::npos);
  // Failed opens are logged too, so a count of zero means the refusal came before the engine was
  // asked.
  EXPECT_EQ(std::count(log.calls.begin(), log.calls.end(), "OpenCurrentDatabase " + queuePath), 0);
}

TEST_F(ProduceTest, StoredErrorTextsAreCapped) {
  // The path alone is 200000 characters, far over the cap of 16384, and the message quotes it.
  const std::string missing = dir.file(std::string(200000, 'm'));
  const std::string result = produce(missing, "RTF");
  EXPECT_LE(result.size(), 16384u);
  EXPECT_NE(result.find(missing.substr(0, 1000)), std::string::npos) << "the text keeps its start";
  const std::string tail = result.substr(result.size() - 60);
  EXPECT_NE(tail.find("... (error text cut: it had "), std::string::npos) << tail;
}

namespace {
// The real engine printing through the user's default printer, onto a
// report folder on a full tmpfs.
class FullDiskTest : public PdfTest {
 protected:
  std::unique_ptr<queue::AccessApplication> engineApp = queue::makeEngineAccess(
      [](const engine::PdfWriterFn& writePdf) { platform::printToDefaultPrinter(writePdf, {}); });
};
}  // namespace

TEST_F(FullDiskTest, EveryFormatFailsOnAFullDiskAndLeavesNoFile) {
  // The requester's database stays on the ordinary disk, so only the report's own writes run out
  // of room.
  const std::string requester = quorlin::testing::makeRequesterFolder(dir.path());
  platform::installPrinters();
  std::string engineCurrent;
  // With no bytes free every format must fail; the two larger sizes let a write start and then
  // fail partway, or fit whole. Either outcome is accepted there, but not a partial file.
  for (std::size_t freeBytes : {std::size_t{0}, std::size_t{4096}, std::size_t{12288}}) {
    quorlin::testing::FullDisk disk(freeBytes);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    settings.ReportDirectory = disk.path();
    for (const formats::ReportFormat& f : formats::kFormats) {
      const std::string format(f.code);
      SCOPED_TRACE(format + " with " + std::to_string(freeBytes) + " bytes free");
      const std::string name = "Report1." + format;
      const std::string result =
          queue::ProduceReport(*engineApp, settings, requester, engineCurrent, "rptTest", "qryTest", "", "", name, format);
      // A write that did not fit is a failure, and nothing stays under the
      // report's name; one that fitted is whole.
      if (result != queue::kNoError) {
        EXPECT_FALSE(std::filesystem::exists(disk.file(name))) << result;
        // Only with nothing free is the message's wording checked.
        if (freeBytes == 0) {
          // Every writer says what happened to which file: in the locale's
          // words, or in Qt's, which keeps its English.
          EXPECT_NE(result.find("'" + disk.file(name) + "'"), std::string::npos) << result;
          EXPECT_TRUE(result.find(std::strerror(ENOSPC)) != std::string::npos ||
                      result.find("No space left on device") != std::string::npos)
              << result;
        }
      } else {
        EXPECT_NE(freeBytes, 0u) << "nothing fits on a full disk";
        if (format == "PDF") {
          EXPECT_EQ(platform::pdfFileProblem(disk.file(name)), "");
        }
      }
      // Gives the next format the same free space. Removing a file that is not there is no error.
      std::filesystem::remove(disk.file(name));
    }
  }
}

// A saved query already holding the request's text is left as it is: the
// second identical request commits nothing and changes no schema (the
// site's connections keep their prepared statements); another text, or a
// view changed meanwhile by the site, is written again.
TEST_F(ProduceTest, AnUnchangedQueryTextIsNotWrittenAgain) {
  const std::string requester = quorlin::testing::makeRequesterFolder(dir.path());
  auto engine = quorlin::testing::kEngines[1].make(log);
  std::string engineCurrent;
  // A connection apart from the engine's: SQLite's data_version changes on a connection only when
  // another one commits, so `site` can see the engine's writes.
  sqlite::Database site(requester);
  auto versions = [&] {
    return std::pair(site.pragmaValue("schema_version"), site.pragmaValue("data_version"));
  };
  auto produceWith = [&](const std::string& text) {
    return queue::ProduceReport(*engine, settings, requester, engineCurrent, "rptTest", "qryTest", text, "",
                                "Report1.HTM", "HTM");
  };
  const std::string south = "SELECT * FROM tblTest WHERE Region = 'South'";
  ASSERT_EQ(produceWith(south), queue::kNoError);
  const auto written = versions();
  ASSERT_EQ(produceWith(south), queue::kNoError);
  EXPECT_EQ(versions(), written);

  ASSERT_EQ(produceWith("SELECT * FROM tblTest"), queue::kNoError);
  EXPECT_NE(versions().first, written.first);

  // The site makes the view anew with other text; the request's text wins.
  ASSERT_EQ(produceWith(south), queue::kNoError);
  // WHERE 0 yields no rows, so finding "South" in the file at the end proves that the report read
  // the rewritten view.
  site.exec("DROP VIEW qryTest; CREATE VIEW qryTest AS SELECT * FROM tblTest WHERE 0");
  // Taken after the site's own change, so a further move of schema_version must come from the
  // request.
  const auto changed = versions();
  ASSERT_EQ(produceWith(south), queue::kNoError);
  EXPECT_NE(versions().first, changed.first);
  std::ifstream in(dir.file("Report1.HTM"));
  const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(html.find("South"), std::string::npos);
}
