// The application object and its automation adapter over real databases:
// preview and output, printing through the hook, saved queries, errors.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/app/application.h"
#include "engine/render/snapshot.h"
#include "tests/engine/fixtures.h"
#include "engine/app/test_report.h"

#include "server/queue/engine_access.h"
#include "platform/printers.h"
#include "server/queue/produce_report.h"

namespace quorlin::engine {
namespace {

using quorlin::testing::pdfText;

// Each test starts from its own database file with three rows and the report rptTest over them.
// The first three drive Application directly, the last two go through queue::ProduceReport and the
// automation adapter. Results are judged by what lands on disk (PDF text, snapshots, a workbook)
// and by the wording of the errors.
class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.file("Reportqueuearchive.mdb");
    // The rows take IDs 1 to 3 in this order; the filter ID = 1 and the row numbers read from the
    // raw export rely on it.
    quorlin::testing::makeTestDatabase(db_,
        "('Alder Supplies', 'North', 1250.5, '2026-01-14'), ('Cedar Works', 'South', 4780.25, '2026-02-19'),"
        " ('Elm Street Café', 'West', 1999.99, '2026-03-27')");
    quorlin::engine::installTestReport(db_);
  }
  quorlin::testing::TempDir dir_;
  std::string db_;
};

TEST_F(ApplicationTest, PreviewOutputAndClose) {
  Application app;
  app.OpenCurrentDatabase(db_);
  // View 2 opens a preview and the third argument filters its rows. The report is stored as
  // rptTest, so the capitals also check that names are found whatever their letter case.
  app.OpenReport("RPTTEST", 2, "Region <> 'South'");
  ASSERT_NE(app.activeReport(), nullptr);
  const std::string snp = dir_.file("r.snp"), pdf = dir_.file("r.pdf");
  // An empty object name stands for the report in preview, which is why the same call throws once
  // Close has dropped it.
  app.OutputTo("", "Snapshot Format", snp);
  app.OutputTo("", "PDF Format (*.pdf)", pdf);
  const std::string t = pdfText(pdf);
  EXPECT_NE(t.find("Quorlin Test Report"), std::string::npos) << t;
  EXPECT_NE(t.find("Elm Street Café"), std::string::npos);
  EXPECT_EQ(t.find("Cedar Works"), std::string::npos);  // filtered out
  // 1,250.50 + 1,999.99; with Cedar Works' 4,780.25 left in, it would read $8,030.74.
  EXPECT_NE(t.find("$3,250.49"), std::string::npos);     // the grand total of what is shown
  EXPECT_NE(t.find("Page 1 of 1"), std::string::npos);
  EXPECT_EQ(render::readSnapshot(snp).pages.size(), 1u);
  try {
    app.OutputTo("", "Lotus 1-2-3 (*.wk1)", dir_.file("r.wk1"));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "The output format 'Lotus 1-2-3 (*.wk1)' is not supported; use \"Rich Text Format (*.rtf)\", "
              "\"Microsoft Excel (*.xls)\", \"Snapshot Format\", \"HTML (*.html)\", \"PDF Format (*.pdf)\" or "
              "\"Excel Workbook (*.xlsx)\".");
  }
  // A refused format must leave no empty or partial file behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("r.wk1")));
  app.Close();
  EXPECT_EQ(app.activeReport(), nullptr);
  EXPECT_THROW(app.OutputTo("", "Snapshot Format", snp), std::runtime_error);
}

TEST_F(ApplicationTest, PrintsThroughTheHook) {
  // Without a print hook the application has no printer, so view 0 must fail with a message
  // instead of quietly doing nothing.
  Application none;
  none.OpenCurrentDatabase(db_);
  try {
    none.OpenReport("rptTest", 0, "");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "No printer is installed.");
  }
  const std::string target = dir_.file("printed.pdf");
  int prints = 0;
  // The hook is handed a function that writes the report as a PDF, and chooses the path itself. It
  // captures target and prints by reference, so both are declared before app and outlive it.
  Application app([&](const PdfWriterFn& writePdf) {
    ++prints;
    writePdf(target);
  });
  app.OpenCurrentDatabase(db_);
  app.OpenReport("rptTest", 0, "ID = 1");
  EXPECT_EQ(prints, 1);
  EXPECT_EQ(app.activeReport(), nullptr);  // printing opens no preview
  const std::string t = pdfText(target);
  EXPECT_NE(t.find("Alder Supplies"), std::string::npos);
  EXPECT_EQ(t.find("Cedar Works"), std::string::npos);
}

TEST_F(ApplicationTest, ErrorsNameTheObject) {
  Application app;
  try {
    app.OpenCurrentDatabase(dir_.file("nope.sqlite"));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(dir_.file("nope.sqlite")), std::string::npos) << e.what();
  }
  // SQLite's default open mode creates a missing file; a mistyped path must give an error, not a
  // new empty database.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("nope.sqlite")));
  EXPECT_THROW(app.OpenReport("rptTest", 2, ""), std::runtime_error);  // no database open
  app.OpenCurrentDatabase(db_);
  // The calls share one open database, and the last case needs it to be still open after the five
  // failures before it. Each text has to be found within the message, so a case may give just the
  // telling part.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { app.OpenReport("rptX", 2, ""); }, "The report 'rptX' does not exist in database '" + db_ + "'."},
      {[&] { app.setQuerySql("qryX", "SELECT 1"); }, "The query 'qryX' does not exist in database '" + db_ + "'."},
      {[&] { app.TransferSpreadsheet("tblX", dir_.file("x.xls"), true); },
       "The table or query 'tblX' does not exist in database '" + db_ + "'."},
      {[&] { app.OpenReport("rptTest", 2, "NoSuchField = 1"); }, "no such column: NoSuchField"},
      {[&] { app.OpenReport("rptTest", 1, ""); }, "The view 1 for the report 'rptTest' is not supported"},
      {[&] { app.OpenCurrentDatabase(db_); }, "is already open"},
  };
  for (const auto& [call, message] : cases) {
    try {
      call();
      ADD_FAILURE() << message;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  // The first close succeeds, so none of the failed calls closed the database; the second finds
  // nothing open and throws.
  app.CloseCurrentDatabase();
  EXPECT_THROW(app.CloseCurrentDatabase(), std::runtime_error);
}

TEST_F(ApplicationTest, ProduceReportDrivesTheEngine) {
  auto access = queue::makeEngineAccess({});
  settings::ServerSettings s;
  // The path of an empty name ends in a separator, which is dropped because file names are joined
  // to ReportDirectory with a slash of their own.
  s.ReportDirectory = dir_.file("");
  s.ReportDirectory.pop_back();
  // Holds the path of the database the engine has open: empty at first, set by the first call and
  // passed on to each later one along with the same engine.
  std::string current;
  EXPECT_EQ(queue::ProduceReport(*access, s, db_, current, "rptTest", "", "", "", "Report1.SNP", "SNP"), "No Error");
  EXPECT_EQ(current, db_);
  EXPECT_EQ(render::readSnapshot(dir_.file("Report1.SNP")).reportName, "rptTest");

  // Query rewriting through QueryDefs reaches the view; the report follows it.
  EXPECT_EQ(queue::ProduceReport(*access, s, db_, current, "rptTest", "QRYTEST",
                                 "SELECT * FROM tblTest WHERE Region = 'West'", "", "Report2.SNP", "SNP"),
            "No Error");
  pages::Pages west = render::readSnapshot(dir_.file("Report2.SNP"));
  int details = 0;
  // Adds one per detail band; of the three rows only Elm Street Café is in the West.
  for (const auto& b : west.bands) details += b.section == pages::SectionKind::Detail;
  EXPECT_EQ(details, 1);

  // Refused request SQL fails clearly and changes nothing.
  EXPECT_EQ(queue::ProduceReport(*access, s, db_, current, "rptTest", "qryTest",
                                 "SELECT * FROM tblTest; DELETE FROM tblTest", "", "Report3.SNP", "SNP"),
            "The request's SQL was refused: only one SQL statement is allowed.");
  // QRYTEST and qryTest name the same query, so it still holds the SQL of the last accepted
  // request.
  EXPECT_EQ(access->CurrentDb()->QueryDefs("qryTest")->SQL(), "SELECT * FROM tblTest WHERE Region = 'West'");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("Report3.SNP")));

  // Engine errors come back as the status text instead of being thrown, in the same words
  // Application uses.
  EXPECT_EQ(queue::ProduceReport(*access, s, db_, current, "rptMissing", "", "", "", "Report4.SNP", "SNP"),
            "The report 'rptMissing' does not exist in database '" + db_ + "'.");
  EXPECT_EQ(queue::ProduceReport(*access, s, db_, current, "rptTest", "", "", "", "Report5.HTM", "HTM").empty(), false);
  // The raw export takes the whole QueryName as one table or query name.
  EXPECT_EQ(queue::ProduceReport(*access, s, db_, current, "", "TBLTEST", "", "Region = 'x'", "Report6.XLS", "RAW"),
            "No Error");
  // xlrd reads the workbook independently of the engine. It counts 4 rows, the header and all
  // three records, although Region = 'x' matches none of them: a raw export ignores the filter.
  const std::string rows = quorlin::testing::run(
      "/usr/bin/python3 -c \"import xlrd; s = xlrd.open_workbook('" + dir_.file("Report6.XLS") +
      "').sheet_by_index(0); print(s.nrows, s.cell_value(0, 1), s.cell_value(3, 1))\"");
  EXPECT_EQ(rows, "4 Name Elm Street Café\n");
  try {
    access->CurrentDb()->QueryDefs("qryNothing");
    FAIL();
  } catch (const queue::AutomationError& e) {
    EXPECT_EQ(std::string(e.what()), "The query 'qryNothing' does not exist in database '" + db_ + "'.");
  }
  access->Quit(queue::acQuitSaveNone);
}

TEST_F(ApplicationTest, PdfRequestsPrintToTheDefaultPrinter) {
  // The printers' stores live in this test's own configuration folder.
  const std::string config = dir_.file("config");
  ::setenv("QUORLIN_CONFIG_HOME", config.c_str(), 1);
  // The order matters: the folder is set first, so that the user's own printer configuration stays
  // out of it, and the printers are in place before the engine that prints through them.
  platform::installPrinters();
  auto access = queue::makeEngineAccess();
  settings::ServerSettings s;
  s.ReportDirectory = dir_.file("reports");
  std::filesystem::create_directories(s.ReportDirectory);
  s.PdfDriver = 1;  // Win2PDF, the default printer
  std::string current;
  EXPECT_EQ(queue::ProduceReport(*access, s, db_, current, "rptTest", "", "", "Region = 'North'", "Report7.PDF", "PDF"),
            "No Error");
  const std::string t = pdfText(s.ReportDirectory + "/Report7.PDF");
  EXPECT_NE(t.find("Alder Supplies"), std::string::npos) << t;
  EXPECT_EQ(t.find("Cedar Works"), std::string::npos);
  // A print leaves its last page for the engine's window to show.
  const pages::Page* last = queue::lastLaidOutPage(*access);
  // An ASSERT, since the next line dereferences the page.
  ASSERT_NE(last, nullptr);
  EXPECT_FALSE(last->items.empty());
  ::unsetenv("QUORLIN_CONFIG_HOME");
}

}  // namespace
}  // namespace quorlin::engine
