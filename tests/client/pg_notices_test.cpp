// What a PostgreSQL queue's server says beside its results (a trigger's
// WARNING here): never on a caller's standard error, which is a web
// server's error log; a line of the server's own log in Reports.
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/client/client_fixture.h"

using namespace quorlin;
using quorlin::testing::Backend;
using quorlin::testing::ProgramFolder;

namespace {

// Every insert of a request and every claim of one draws a warning.
void warnOnEveryRequest(const ProgramFolder& folder) {
  const auto& q = folder.anyQueue();
  q.exec("CREATE FUNCTION warned() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
         "RAISE WARNING 'quorlin test: % of request %', TG_TABLE_NAME, NEW.Sequence; RETURN NEW; END $$");
  q.exec("CREATE TRIGGER warned BEFORE INSERT ON tblReportQueue FOR EACH ROW EXECUTE FUNCTION warned()");
  q.exec("CREATE TRIGGER warned BEFORE INSERT ON quorlin_request_claims FOR EACH ROW EXECUTE FUNCTION warned()");
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(PgNotices, TheToolsStandardErrorStaysEmpty) {
  ProgramFolder folder(Backend::Postgres);
  warnOnEveryRequest(folder);
  // No server: the wait runs out and the request is withdrawn.
  const auto made = quorlin::testing::runProgram({TAMSEK_TOOL, "make-report", "--wait-seconds", "1",
                                                  folder.queuePath(), "d", "r", "", "", "RTF"});
  EXPECT_EQ(made.out.rfind("Report Error: The request 1 was withdrawn", 0), 0u) << made.out;
  EXPECT_EQ(made.err, "");
  const auto size = quorlin::testing::runProgram({TAMSEK_TOOL, "queue-size", folder.queuePath()});
  EXPECT_EQ(size.out, "0\n");
  EXPECT_EQ(size.err, "");
}

TEST(PgNotices, ReportsLogsThemWithItsPrefix) {
  ProgramFolder folder(Backend::Postgres);
  std::ofstream(folder.folder() + "/quorlin.conf") << "[queue]\nurl=" << folder.queuePath() << "\n";
  warnOnEveryRequest(folder);
  const std::string errors = folder.folder() + "/reports.stderr";
  auto server = quorlin::testing::startReportsServer(folder, "", errors);
  folder.anyQueue().exec(
      "INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText, ReportFormat)"
      " VALUES (7, ?1, 'rptTest', 'qryTest', '', 'RTF')",
      {folder.archivePath()});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (folder.scalar("SELECT Complete FROM tblReportQueue") != "1" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server->stop(), 0);
  const std::string log = fileText(errors);
  EXPECT_NE(log.find("Reports: PostgreSQL WARNING: quorlin test: quorlin_request_claims of request 7\n"),
            std::string::npos)
      << log;
}
