// Several servers on one queue file: every request is produced by exactly
// one of them, and the requests of a server killed mid-report pass to
// another once its lease ends.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "decimal/decimal.h"
#include "queuedb/sqlite_server_queue.h"
#include "tests/client/client_fixture.h"

using namespace quorlin;
using quorlin::testing::ProgramFolder;

namespace {

using quorlin::testing::Backend;

// Every completing update of tblReportQueue, with the claim's holder at
// that moment, lands in tblCompletions.
void countCompletions(const ProgramFolder& folder) {
  // The holder is copied by a trigger because claims do not outlast their requests: by the end of
  // a test the claims table is empty. Only a change of Complete from 0 to 1 is counted, so other
  // updates add no row, and a completion without a claim is recorded with a Null holder. Call this
  // before any request is inserted, or early completions are missed.
  const auto& q = folder.anyQueue();
  q.exec("CREATE TABLE tblCompletions (Sequence INTEGER, Holder TEXT)");
  if (q.backend() == Backend::Sqlite) {
    // The trigger's subquery reads this table when it fires, so it is created here rather than
    // left to the first server.
    q.exec(queuedb::claimsTableSql());
    q.exec("CREATE TRIGGER counted AFTER UPDATE OF Complete ON tblReportQueue WHEN NEW.Complete=1 AND OLD.Complete=0 "
           "BEGIN INSERT INTO tblCompletions VALUES (NEW.Sequence, "
           "(SELECT Holder FROM quorlin_request_claims WHERE RequestRow=NEW.rowid)); END;");
  } else {
    // PostgreSQL needs a function for the trigger body and finds the claim by QueueRow where
    // SQLite uses rowid. The result of an AFTER row trigger is ignored, hence RETURN NULL.
    q.exec("CREATE FUNCTION counted() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "IF NEW.Complete = 1 AND OLD.Complete = 0 THEN INSERT INTO tblCompletions VALUES (NEW.Sequence, "
           "(SELECT Holder FROM quorlin_request_claims WHERE RequestRow = NEW.QueueRow)); END IF; RETURN NULL; END $$");
    q.exec("CREATE TRIGGER counted AFTER UPDATE ON tblReportQueue FOR EACH ROW EXECUTE FUNCTION counted()");
  }
}

// Every claim taken and every lease renewed lands in tblClaimLog: the
// holder, the lease's end and the queue database's time of the write, all
// in seconds since the epoch, on the clock the queue judges leases by.
void logClaims(const ProgramFolder& folder) {
  const auto& q = folder.anyQueue();
  if (q.backend() == Backend::Sqlite) {
    q.exec("CREATE TABLE tblClaimLog (Holder TEXT, LeaseUntil REAL, At REAL)");
    for (const char* event : {"INSERT", "UPDATE"})
      q.exec(std::string("CREATE TRIGGER logged_") + event + " AFTER " + event +
             " ON quorlin_request_claims BEGIN INSERT INTO tblClaimLog VALUES (NEW.Holder, NEW.LeaseUntil, "
             "(julianday('now') - 2440587.5) * 86400.0); END;");
  } else {
    q.exec("CREATE TABLE tblClaimLog (Holder text, LeaseUntil double precision, At double precision)");
    q.exec("CREATE FUNCTION logged() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "INSERT INTO tblClaimLog VALUES (NEW.Holder, extract(epoch FROM NEW.LeaseUntil), extract(epoch FROM now()));"
           " RETURN NULL; END $$");
    q.exec("CREATE TRIGGER logged AFTER INSERT OR UPDATE ON quorlin_request_claims FOR EACH ROW EXECUTE FUNCTION logged()");
  }
}

class Claims : public ::testing::TestWithParam<Backend> {};

// A file that cannot be opened gives empty text rather than an error, so a missing report shows up
// as a failed comparison in the caller.
std::string text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits until no request is waiting; false after `limit`.
bool drained(const ProgramFolder& folder, std::chrono::seconds limit) {
  // An empty queue counts as drained at once, so the requests must be inserted before this is
  // called.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (folder.scalar("SELECT count(*) FROM tblReportQueue WHERE Complete=0") == "0") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

// Three servers on one queue: each request is completed once, by the holder
// of its claim. Their reports wait at a gate until each server holds a
// claim, so all three share the work however late one of them starts.
TEST_P(Claims, ThreeServersOnOneQueueProduceEachRequestOnce) {
  ProgramFolder folder(GetParam());
  countCompletions(folder);
  const std::string gate = folder.folder() + "/gate";
  std::vector<std::unique_ptr<quorlin::testing::ChildProcess>> servers;
  for (int i = 0; i < 3; ++i) servers.push_back(quorlin::testing::startTestServer(folder, {0, gate}));
  folder.anyQueue().exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
      " INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText, ReportFormat)"
      " SELECT i, ?1, 'rptSales', 'qrySales', '', 'RTF' FROM n",
      {folder.archivePath()});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (folder.scalar("SELECT count(DISTINCT Holder) FROM quorlin_request_claims") != "3" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(folder.scalar("SELECT count(DISTINCT Holder) FROM quorlin_request_claims"), "3")
      << "not every server claimed a request";
  std::ofstream(gate) << "open";
  ASSERT_TRUE(drained(folder, std::chrono::seconds(60)));
  for (auto& server : servers) EXPECT_EQ(server->stop(), 0);

  EXPECT_EQ(folder.scalar("SELECT count(*) FROM tblCompletions"), "200");
  EXPECT_EQ(folder.scalar("SELECT count(*) FROM (SELECT Sequence FROM tblCompletions GROUP BY Sequence "
                          "HAVING count(*) > 1) AS twice"),
            "0")
      << "no request completed twice";
  EXPECT_EQ(folder.scalar("SELECT count(*) FROM tblCompletions WHERE Holder IS NULL"), "0")
      << "every completion was made by a claim's holder";
  EXPECT_EQ(folder.scalar("SELECT count(DISTINCT Holder) FROM tblCompletions"), "3") << "the servers share the work";
  EXPECT_EQ(folder.scalar("SELECT count(*) FROM tblReportQueue WHERE ReportFile IS NULL"), "0");
  EXPECT_EQ(folder.scalar("SELECT count(*) FROM quorlin_request_claims"), "0");
  EXPECT_EQ(folder.scalar("SELECT count(*) FROM quorlin_request_starts"), "0");
  for (int s = 1; s <= 200; ++s)
    EXPECT_EQ(text(folder.reportDir() + "/Report" + std::to_string(s % 200) + ".RTF"), "Rich Text Format (*.rtf)")
        << s;
}

// Two console servers on one program folder; the one that claimed a
// request is killed with SIGKILL mid-report (inside a query that never
// ends), and the other produces the request: completed once, by the
// survivor, as a whole file. The request's query is made an ordinary one
// once the first server is under way, so the survivor's report ends. On one
// machine the survivor sees at once that the holder is gone, long before
// its lease of 30 s ends; servers that seem to run on two machines (each in
// a namespace with a host name of its own) wait for the lease (2 s here),
// as the claims' log shows on the queue's own clock.
TEST_P(Claims, AServerKilledMidReportLosesItsRequestToAnother) {
  struct Case {
    const char* what;
    bool twoMachines;
  };
  for (const Case& c : {Case{"one machine", false}, Case{"two machines", true}}) {
    SCOPED_TRACE(c.what);
    ProgramFolder folder(GetParam());
    std::ofstream(folder.folder() + "/quorlin.conf")
        << "[queue]\nlease_seconds=" << (c.twoMachines ? 2 : 30) << "\n"
        << (GetParam() == Backend::Postgres ? "url=" + folder.queuePath() + "\n" : "");
    quorlin::testing::startReportsServer(folder)->stop();  // lays out the folder
    countCompletions(folder);
    logClaims(folder);
    const std::map<std::string, std::string> env = {{"QT_QPA_PLATFORM", "offscreen"},
                                                    {"QUORLIN_CONFIG_HOME", folder.folder() + "/config"}};
    auto start = [&](const std::string& host) {
      std::vector<std::string> argv = {folder.folder() + "/Reports"};
      if (c.twoMachines) {
        std::vector<std::string> unshare = {"unshare", "--uts"};
        if (::geteuid() != 0) unshare.push_back("--map-root-user");
        argv.insert(argv.begin(), unshare.begin(), unshare.end());
        argv.insert(argv.end() - 1, {"sh", "-c", "hostname \"$1\" && exec \"$0\"", });
        argv.push_back(host);
      }
      return std::make_unique<quorlin::testing::ChildProcess>(argv, env);
    };
    auto first = start("quorlin-a");
    auto second = start("quorlin-b");
    folder.anyQueue().exec(
        "INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText, ReportFormat)"
        " VALUES (1, ?1, 'rptTest', 'qryTest', ?2, 'RTF')",
        {folder.archivePath(), "WHERE (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                               "SELECT count(*) FROM c) > 0"});
    std::string holder;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (holder.empty() && std::chrono::steady_clock::now() < deadline) {
      holder = folder.scalar("SELECT coalesce(max(Holder), '') FROM quorlin_request_claims").value_or("");
      if (holder.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(holder.empty()) << "no server claimed the request";
    const pid_t victim = std::stoi(holder.substr(holder.find(':') + 1));
    ASSERT_TRUE(victim == first->pid() || victim == second->pid()) << holder;
    // The claim's holder has read the request: what the survivor reads ends.
    folder.anyQueue().exec("UPDATE tblReportQueue SET QueryText = '' WHERE Sequence = 1");
    ASSERT_EQ(::kill(victim, SIGKILL), 0);
    (victim == first->pid() ? first : second)->stop();  // reaped, as its service manager would

    ASSERT_TRUE(drained(folder, std::chrono::seconds(60)));
    EXPECT_EQ(folder.scalar("SELECT count(*) FROM tblCompletions"), "1");
    const std::string completedBy = folder.scalar("SELECT Holder FROM tblCompletions").value_or("");
    EXPECT_NE(completedBy, holder);
    EXPECT_FALSE(completedBy.empty());
    // When the survivor took the claim, against the end of the lease the
    // killed server had renewed last.
    const double leaseEnd = std::stod(
        folder.anyQueue().scalar("SELECT max(LeaseUntil) FROM tblClaimLog WHERE Holder = ?1", {holder}).value_or("0"));
    const double takenAt = std::stod(
        folder.anyQueue().scalar("SELECT min(At) FROM tblClaimLog WHERE Holder = ?1", {completedBy}).value_or("0"));
    if (c.twoMachines)
      EXPECT_GE(takenAt, leaseEnd - 0.01) << "taken over only when the lease ended";
    else
      EXPECT_LT(takenAt, leaseEnd) << "the lease of 30 s is not waited for";
    EXPECT_EQ(folder.scalar("SELECT ReportFile FROM tblReportQueue"), "Report1.RTF");
    const std::string rtf = text(folder.reportDir() + "/Report1.RTF");
    EXPECT_EQ(rtf.rfind("{\\rtf1", 0), 0u);
    int depth = 0;
    for (std::size_t i = 0; i < rtf.size(); ++i) {
      if (rtf[i] == '\\') {
        ++i;  // an escaped brace or backslash
      } else if (rtf[i] == '{') {
        ++depth;
      } else if (rtf[i] == '}' && --depth == 0) {
        EXPECT_EQ(rtf.find_first_not_of("\r\n", i + 1), std::string::npos) << "nothing after the document";
      }
    }
    EXPECT_EQ(depth, 0) << "the file is whole";
    EXPECT_EQ(folder.scalar("SELECT count(*) FROM quorlin_request_starts"), "0");
  }
}

// Runs each TEST_P of Claims once per backend and puts the backend's name in the test's name in
// place of an index.
INSTANTIATE_TEST_SUITE_P(BothQueues, Claims, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& info) { return std::string(quorlin::testing::backendName(info.param)); });

// quorlin status: the depth, the oldest waiting request's age (kept from the
// insert, whoever inserted; made old by the test) and each claim with its
// lease.
TEST_P(Claims, StatusShowsDepthAgeAndClaims) {
  ProgramFolder folder(GetParam());
  const auto& q = folder.anyQueue();
  auto insert = [&](int sequence, int complete) {
    q.exec("INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, ReportFormat, Complete) "
           "VALUES (?1, 'd', 'rptSales', 'RTF', ?2)",
           {std::to_string(sequence), std::to_string(complete)});
  };
  auto status = [&] {
    auto r = quorlin::testing::runProgram({QUORLIN_TOOL, "status", folder.queuePath()});
    EXPECT_EQ(r.status, 0);
    return r.out;
  };
  EXPECT_NE(status().find("waiting: 0\noldest waiting: none\nclaims: 0\n"), std::string::npos) << status();

  const bool sqlite = GetParam() == Backend::Sqlite;
  // The queue's time of an insert, in seconds since the epoch.
  const std::string queuedAt = sqlite ? "SELECT t.QueuedAt FROM quorlin_request_queued t JOIN tblReportQueue q"
                                        " ON t.RequestRow = q.rowid WHERE q.Sequence = 7"
                                      : "SELECT extract(epoch FROM QueuedAt) FROM tblReportQueue WHERE Sequence = 7";
  auto epoch = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  const double before = epoch();
  insert(7, 0);
  const double after = epoch();
  const double stored = std::stod(q.scalar(queuedAt).value_or("0"));
  EXPECT_GE(stored, before - 1) << "the insert's time is kept";
  EXPECT_LE(stored, after + 1);
  // As if it had waited 100 s: the age shown is the oldest row's.
  q.exec(sqlite ? "UPDATE quorlin_request_queued SET QueuedAt = QueuedAt - 100 WHERE Sequence = 7"
                : "UPDATE tblReportQueue SET QueuedAt = QueuedAt - interval '100 seconds' WHERE Sequence = 7");
  insert(8, 0);
  insert(9, 1);
  if (sqlite) q.exec(queuedb::claimsTableSql());
  q.exec(std::string("INSERT INTO quorlin_request_claims (RequestRow, Sequence, Holder, LeaseUntil, ClaimedAt, "
                     "OutputFile) VALUES (1, 7, 'web1:42:1.abc', ") +
         (sqlite ? "(julianday('now') - 2440587.5) * 86400.0 + 3600" : "now() + interval '3600 seconds'") +
         ", '2026-12-18 13:05:09', 'Report7.RTF')");
  const std::string out = status();
  EXPECT_NE(out.find("waiting: 2\n"), std::string::npos) << out;
  const auto age = out.find("oldest waiting: ");
  ASSERT_NE(age, std::string::npos) << out;
  const double seconds = decimal::leading(out.substr(age + 16)).value_or(-1);
  // The bounds leave a loaded machine a minute to run the status.
  EXPECT_GE(seconds, 100.0) << out;
  EXPECT_LT(seconds, 160.0) << out;
  const std::string claim = "claims: 1\n  web1:42:1.abc  request 7  Report7.RTF  since 2026-12-18 13:05:09  lease ";
  const auto at = out.find(claim);
  ASSERT_NE(at, std::string::npos) << out;
  const double left = decimal::leading(out.substr(at + claim.size())).value_or(-1);
  EXPECT_GT(left, 3540) << out;
  EXPECT_LE(left, 3600) << out;
  EXPECT_EQ(out.substr(out.find(" s left", at), 8), " s left\n");
  // The waiting requests one by one, oldest first, with their ages.
  const std::string list = "waiting requests (oldest first):\n  request 7  rptSales  age ";
  const auto listed = out.find(list);
  ASSERT_NE(listed, std::string::npos) << out;
  EXPECT_GE(decimal::leading(out.substr(listed + list.size())).value_or(-1), 100.0) << out;
  EXPECT_NE(out.find(" s  database d\n  request 8  rptSales  age ", listed), std::string::npos) << out;
}

// Requests that rewrite one saved query of one requester database, served by
// three servers at once: each report shows the rows of its own request's
// query, never those another server set meanwhile.
TEST(Claims, ServersOnOneRequesterDatabaseKeepEachRequestsQuery) {
  ProgramFolder folder;
  quorlin::testing::startReportsServer(folder)->stop();  // lays out the folder
  const std::map<std::string, std::string> env = {{"QT_QPA_PLATFORM", "offscreen"},
                                                  {"QUORLIN_CONFIG_HOME", folder.folder() + "/config"}};
  std::vector<std::unique_ptr<quorlin::testing::ChildProcess>> servers;
  for (int i = 0; i < 3; ++i)
    servers.push_back(std::make_unique<quorlin::testing::ChildProcess>(
        std::vector<std::string>{folder.folder() + "/Reports"}, env));
  const std::vector<std::string> names = {"Alder", "Birch", "Cedar", "Dogwood", "Elm Street", "Fir O"};
  constexpr int kRequests = 120;
  // IDs run 1 to 6 and start again, as request 7 asks for ID 1. Neighbouring requests thus want
  // different rows, so servers working side by side keep setting the shared query to different
  // texts. With 120 requests no file number is used twice.
  for (int s = 1; s <= kRequests; ++s)
    folder.anyQueue().exec(
        "INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText, ReportFormat)"
        " VALUES (?1, ?2, 'rptTest', 'qryTest', ?3, 'RTF')",
        {std::to_string(s), folder.archivePath(), "SELECT * FROM tblTest WHERE ID = " + std::to_string((s - 1) % 6 + 1)});
  ASSERT_TRUE(drained(folder, std::chrono::seconds(90)));
  for (auto& server : servers) server->stop();
  for (int s = 1; s <= kRequests; ++s) {
    const std::string rtf = text(folder.reportDir() + "/Report" + std::to_string(s) + ".RTF");
    // Request 8 has index 7 % 6 = 1, which is "Birch", the row with ID 2.
    const std::size_t own = static_cast<std::size_t>((s - 1) % 6);
    // Each report must hold its own name and none of the other five, so a query swapped by another
    // server fails, and so does a report listing the whole table.
    for (std::size_t n = 0; n < names.size(); ++n)
      EXPECT_EQ(rtf.find(names[n]) != std::string::npos, n == own) << "request " << s << ", " << names[n];
  }
}
