// The automation interface's contract, held over both engines alike: the
// stand-in the queue tests run on must fail where the report engine fails.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/app/application.h"
#include "engine/formats/formats.h"
#include "engine/data/requester_db.h"
#include "tests/queue/engines.h"
#include "tests/support/test_env.h"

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
  for (const auto& unopenable : quorlin::testing::unopenablePaths(dir)) {
    const std::string& path = unopenable.path;  // a plain name: the lambda below reads it
    SCOPED_TRACE(unopenable.what);
    std::error_code ec;  // the long name cannot even be looked at
    const bool existed = std::filesystem::exists(path, ec);
    EXPECT_NE(failure([&] { open(path); }).find("'" + path + "'"), std::string::npos) << "names the path";
    EXPECT_EQ(std::filesystem::exists(path, ec), existed) << "opening creates nothing";
    expectNoDatabaseOpen();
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

// A request's terms hold from beginRequest to endRequest on both engines,
// so whatever the queue tests show on the stand-in holds for the engine: a
// passed page or time limit fails the operation with the limit's text, a
// cancel from the pump abandons it, the values reach the report, and after
// the request nothing is limited. Time passes on a clock the pump moves, so
// the time limit is passed by the test, never by the machine's speed.
TEST_P(AccessContract, TheRequestsTermsHoldUntilItEnds) {
  const bool standIn = std::string(GetParam().name) == "StandIn";
  quorlin::testing::ManualEnv clock;
  env::ScopedEnv useClock(clock);
  open(db);
  // A report of several pages; and one that would never end, but for its terms.
  const std::string several = "SELECT x AS ID, 'Customer ' || x AS Name, 'East' AS Region, x * 1.5 AS Amount, "
                              "'2024-01-01' AS OrderDate FROM (WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL "
                              "SELECT x + 1 FROM n WHERE x < 300) SELECT x FROM n)";
  const std::string endless = "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                              "SELECT count(*) FROM c) > 0";
  app->CurrentDb()->QueryDefs("qryTest")->setSQL(several);
  log.pages = 7;
  auto& cmd = app->DoCmd();
  const std::string htm = dir.file("Report1.HTM");
  auto report = [&](const std::string& where) {
    cmd.OpenReport("rptTest", queue::acViewPreview, where, queue::acWindowNormal);
    cmd.OutputTo(queue::acOutputReport, "", std::string(formats::byCode("HTM")->outputTo), htm);
    cmd.Close(queue::acDefault, queue::acSavePrompt);
  };

  engine::Cancel cancel;
  int pumps = 0;
  struct Case {
    const char* what;
    queue::RequestTerms terms;
    std::string where;
    std::string error;
  };
  std::vector<Case> cases(3);
  cases[0] = {"pages", {}, "", "The report has more pages than the limit of 2 pages ([limits] pages in quorlin.conf)."};
  cases[0].terms.limits.pages = 2;
  cases[1] = {"seconds", {}, endless,
              "The request ran longer than the limit of 3 seconds ([limits] seconds in quorlin.conf)."};
  cases[1].terms.limits.seconds = 3;
  cases[1].terms.pump = [&] { clock.advance(std::chrono::milliseconds(250)); };
  cases[2] = {"cancel", {}, endless, engine::Cancelled().what()};
  cases[2].terms.cancel = &cancel;
  cases[2].terms.pump = [&] {
    if (++pumps == 3) cancel.request();
  };
  log.workMs = 60'000;  // the stand-in's endless report, on the test's clock
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.terms.pumpInterval = std::chrono::milliseconds(0);
    queue::RequestScope request(*app, c.terms);
    EXPECT_EQ(failure([&] { report(standIn ? "" : c.where); }), c.error);
    cmd.Close(queue::acDefault, queue::acSavePrompt);
  }
  EXPECT_GE(pumps, 3) << "the cancel came from the pump";

  // The request's values, and no limit once it has ended.
  log.workMs = 0;
  const std::string rptTest = engine::testReportDefinition();
  const std::string subtitle = R"x("=\"Orders in tblTest, printed \" & Format(Now(), \"Long Date\")")x";
  ASSERT_NE(rptTest.find(subtitle), std::string::npos);
  if (!standIn) {
    app->CloseCurrentDatabase();
    std::string withValue = rptTest;
    withValue.replace(withValue.find(subtitle), subtitle.size(), R"x("=\"Prepared for \" & [P1]")x");
    engine::RequesterDatabase(db).saveReport("rptTest", withValue);
    open(db);
  }
  queue::RequestTerms terms;
  terms.values[0] = "Ms. Ada";
  terms.limits.pages = 2;
  {
    queue::RequestScope request(*app, terms);
    EXPECT_NE(failure([&] { report(""); }), "");
  }
  terms.limits.pages = 0;
  {
    queue::RequestScope request(*app, terms);
    report("");
  }
  if (standIn) {
    ASSERT_FALSE(log.requests.empty());
    EXPECT_EQ(log.requests.back()[0], "Ms. Ada");
  } else {
    std::ifstream in(htm);
    const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(html.find("Prepared for Ms. Ada"), std::string::npos);
  }
  EXPECT_NO_THROW(report("")) << "outside a request nothing is limited";
}

// engineName ends each test's name with the engine, as in
// BothEngines/AccessContract.PreviewOutputAndClose/StandIn, so a failure tells which engine broke
// the contract.
INSTANTIATE_TEST_SUITE_P(BothEngines, AccessContract, ::testing::ValuesIn(quorlin::testing::kEngines),
                         quorlin::testing::engineName);
