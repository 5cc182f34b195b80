// The automation interface's contract, held over both engines alike: the
// stand-in the queue tests run on must fail where the report engine fails.
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/app/application.h"
#include "engine/formats/formats.h"
#include "tests/queue/engines.h"

using namespace quorlin;
using queue::AutomationError;
using quorlin::testing::EngineKind;

namespace {

// Every test in this suite runs once for each engine kind; GetParam() supplies the factory.
class AccessContract : public ::testing::TestWithParam<EngineKind> {
 protected:
  void SetUp() override { db = quorlin::testing::makeRequesterFolder(dir.path()); }

  void open(const std::string& path) { app->OpenCurrentDatabase(path, false, ""); }
  // The automation error `call` throws, or "" after a failure of the test.
  static std::string failure(const std::function<void()>& call) {
    // Only AutomationError is caught. Any other exception leaves the helper and fails the test, so
    // an engine cannot pass by throwing a different type.
    try {
      call();
    } catch (const AutomationError& e) {
      return e.what();
    }
    ADD_FAILURE() << "no AutomationError";
    return "";
  }
  // Both calls must throw: one looks at the current database, the other tries to close it.
  void expectNoDatabaseOpen() {
    EXPECT_THROW(app->CurrentDb(), AutomationError);
    EXPECT_THROW(app->CloseCurrentDatabase(), AutomationError);
  }

  quorlin::testing::TempDir dir;
  quorlin::testing::StandInLog log;
  std::unique_ptr<queue::AccessApplication> app = GetParam().make(log);
  std::string db;
};

}  // namespace

TEST_P(AccessContract, OneDatabaseAtATimeAndClosingNoneIsAnError) {
  expectNoDatabaseOpen();
  open(db);
  EXPECT_NE(failure([&] { open(db); }), "") << "a second open is refused";
  // Naming a saved query proves that the refused open did not disturb the database already open.
  EXPECT_NO_THROW(app->CurrentDb()->QueryDefs("qryTest")) << "the first stays open";
  app->CloseCurrentDatabase();
  expectNoDatabaseOpen();
  open(db);
  EXPECT_NO_THROW(app->CurrentDb());
}

TEST_P(AccessContract, AFailedOpenLeavesNoDatabaseOpen) {
  for (const auto& [what, path] : quorlin::testing::unopenablePaths(dir)) {
    SCOPED_TRACE(what);
    // With an error code, exists reports a name beyond the system's limit as absent instead of
    // throwing.
    std::error_code ec;  // the long name cannot even be looked at
    // Some of these paths exist beforehand, such as the directory and the text file, so the check
    // compares with the earlier state and does not expect absence.
    const bool existed = std::filesystem::exists(path, ec);
    // The quotes matter for the empty path, which must show up as ''.
    EXPECT_NE(failure([&] { open(path); }).find("'" + path + "'"), std::string::npos) << "names the path";
    EXPECT_EQ(std::filesystem::exists(path, ec), existed) << "opening creates nothing";
    expectNoDatabaseOpen();
    // A good open after every failure shows the application is still usable; closing again gives
    // the next path the same start.
    open(db);
    app->CloseCurrentDatabase();
  }
}

TEST_P(AccessContract, OperationsNeedAnOpenDatabase) {
  auto& cmd = app->DoCmd();
  EXPECT_THROW(cmd.OpenReport("rptTest", queue::acViewPreview, "", queue::acWindowNormal), AutomationError);
  EXPECT_THROW(cmd.TransferSpreadsheet(queue::acExport, queue::acSpreadsheetTypeExcel8, "qryTest",
                                       dir.file("rows.xls"), true),
               AutomationError);
  EXPECT_FALSE(std::filesystem::exists(dir.file("rows.xls")));
}

TEST_P(AccessContract, PreviewOutputAndClose) {
  open(db);
  auto& cmd = app->DoCmd();
  const std::string file = dir.file("Report1.RTF");
  // The object name is left empty, so the call works on the report being previewed. Each use below
  // depends on whether a preview is open at that moment.
  auto output = [&] { cmd.OutputTo(queue::acOutputReport, "", std::string(formats::byCode("RTF")->outputTo), file); };
  // The failed preview must not count as one: the output right after it still finds nothing to
  // write.
  EXPECT_NE(failure([&] { cmd.OpenReport("rptNone", queue::acViewPreview, "", queue::acWindowNormal); })
                .find("'rptNone'"),
            std::string::npos);
  EXPECT_NE(failure(output), "") << "nothing is previewed";
  EXPECT_FALSE(std::filesystem::exists(file));

  cmd.OpenReport("rptTest", queue::acViewPreview, "", queue::acWindowNormal);
  output();
  EXPECT_GT(std::filesystem::file_size(file), 0u);
  cmd.Close(queue::acDefault, queue::acSavePrompt);
  EXPECT_NE(failure(output), "") << "the preview is closed";
  EXPECT_NO_THROW(cmd.Close(queue::acDefault, queue::acSavePrompt)) << "closing no window is harmless";

  // Closing the database closes its preview too.
  cmd.OpenReport("rptTest", queue::acViewPreview, "", queue::acWindowNormal);
  app->CloseCurrentDatabase();
  // The database is opened again so that the failure below can only come from the lost preview,
  // not from a missing database.
  open(db);
  EXPECT_NE(failure(output), "");
}

TEST_P(AccessContract, SavedQueriesAndTheirRows) {
  open(db);
  EXPECT_NE(failure([&] { app->CurrentDb()->QueryDefs("qryNone"); }).find("'qryNone'"), std::string::npos);
  const std::string sql = "SELECT * FROM tblTest WHERE ID = 1";
  // Both calls fetch the query afresh, so the new text must have been kept in the database and not
  // just in the object that set it.
  app->CurrentDb()->QueryDefs("qryTest")->setSQL(sql);
  EXPECT_EQ(app->CurrentDb()->QueryDefs("qryTest")->SQL(), sql);

  auto& cmd = app->DoCmd();
  const std::string rows = dir.file("Report1.XLS");
  cmd.TransferSpreadsheet(queue::acExport, queue::acSpreadsheetTypeExcel8, "qryTest", rows, true);
  EXPECT_GT(std::filesystem::file_size(rows), 0u);
  // The message has to name the missing table, as the stored text of a failed request is what a
  // user gets to see.
  EXPECT_NE(failure([&] {
              cmd.TransferSpreadsheet(queue::acExport, queue::acSpreadsheetTypeExcel8, "tblNone",
                                      dir.file("none.xls"), true);
            }).find("'tblNone'"),
            std::string::npos);
  // The same rows as Office Open XML and as text.
  const std::string xlsx = dir.file("Report1.XLSX"), csv = dir.file("Report1.CSV");
  cmd.TransferSpreadsheet(queue::acExport, queue::acSpreadsheetTypeExcel12Xml, "qryTest", xlsx, true);
  cmd.TransferText(queue::acExportDelim, "", "qryTest", csv, true);
  EXPECT_GT(std::filesystem::file_size(xlsx), 0u);
  EXPECT_GT(std::filesystem::file_size(csv), 0u);
  EXPECT_NE(failure([&] { cmd.TransferText(queue::acExportDelim, "", "tblNone", dir.file("none.csv"), true); })
                .find("'tblNone'"),
            std::string::npos);
}

TEST_P(AccessContract, QuitClosesEverythingAndIsSafeTwice) {
  open(db);
  app->DoCmd().OpenReport("rptTest", queue::acViewPreview, "", queue::acWindowNormal);
  // Quits with a database and a preview still open, so neither has to be closed by the caller
  // first.
  app->Quit(queue::acQuitSaveNone);
  EXPECT_NO_THROW(app->Quit(queue::acQuitSaveNone));
  expectNoDatabaseOpen();
}

// engineName ends each test's name with the engine, as in
// BothEngines/AccessContract.PreviewOutputAndClose/StandIn, so a failure tells which engine broke
// the contract.
INSTANTIATE_TEST_SUITE_P(BothEngines, AccessContract, ::testing::ValuesIn(quorlin::testing::kEngines),
                         quorlin::testing::engineName);
