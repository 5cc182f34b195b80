#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "decimal/decimal.h"
#include "env/env.h"
#include "engine/app/test_report.h"
#include "engine/data/requester_db.h"
#include "queuedb/queue_request.h"
#include "queuedb/request_starts.h"
#include "queuedb/sqlite_server_queue.h"
#include "sqlite/sqlite.h"
#include "server/queue/run_queue.h"
#include "server/queue/report_files.h"
#include "server/queue/run_queue_internal.h"
#include "tests/queue/engines.h"
#include "tests/support/any_queue.h"
#include "tests/support/stand_in_access.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

using namespace quorlin;
using quorlin::testing::StandInLog;
using quorlin::testing::TempDir;

namespace {

struct Recorder : queue::StatusLine, queue::Yield {
  std::vector<std::string> statuses, failures;
  int yields = 0, sleeps = 0, stopAfter = 1;
  std::function<void(int pass)> betweenPasses;
  std::function<void()> onYield;
  void setStatus(const std::string& text) override { statuses.push_back(text); }
  void setLastFailure(const std::string& text) override { failures.push_back(text); }
  // What the console hears besides: the test request's number, and each
  // request completed as "number:file" or "number!error".
  std::vector<std::optional<std::int32_t>> testsSubmitted;
  std::vector<std::string> completed;
  void testRequestSubmitted(std::optional<std::int32_t> sequence, const std::string&) override {
    testsSubmitted.push_back(sequence);
  }
  void requestCompleted(const queue::CompletedRequest& r) override {
    completed.push_back(std::to_string(r.sequence) + (r.reportFile ? ":" + *r.reportFile : "!" + r.error));
  }
  void yield() override {
    ++yields;
    if (onYield) onYield();
  }
  // Waits for real only when a test asks (`waits`), and records how long;
  // the first wait lasts `firstWait` instead of the loop's pause when set.
  bool waits = false;
  std::optional<std::chrono::milliseconds> firstWait;
  std::vector<std::chrono::milliseconds> waited;
  void sleep(std::chrono::milliseconds ms, const std::function<void(std::chrono::milliseconds)>& wait) override {
    EXPECT_EQ(ms.count(), 400);
    ++sleeps;
    if (waits) {
      const auto start = std::chrono::steady_clock::now();
      wait(sleeps == 1 && firstWait ? *firstWait : ms);
      waited.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    }
    if (betweenPasses) betweenPasses(sleeps);
    if (sleeps >= stopAfter) queue::QueueRunning = 0;
  }
};

// The optional members keep a Null column apart from an empty text, which the tests rely on to
// tell "no error" from "an error without words".
struct Row {
  std::int64_t sequence;
  std::optional<std::string> format, reportFile, error, timeStamp;
  bool complete;
};

class LoopTest : public ::testing::Test {
 protected:
  virtual quorlin::testing::Backend backend() const { return quorlin::testing::Backend::Sqlite; }

  void SetUp() override {
    quorlin::testing::makeQueueDatabases(dir.path());
    if (!any || any->backend() != backend()) any.emplace(backend(), dir.path());
    settings.ReportDirectory = dir.path();
    queue::QueueRunning = 0;
    queue::PendingTestFormat.clear();
    ctx.programFolder = dir.path();
    ctx.settings = &settings;
    ctx.startAccess = [this] { return quorlin::testing::makeStandInAccess(log); };
    ctx.status = &rec;
    ctx.yield = &rec;
  }

  // Writes quorlin.conf with `queueKeys` in [queue] (and the queue's url
  // when it is not the folder's own file), then `more`.
  void writeConf(const std::string& queueKeys, const std::string& more = "") {
    std::ofstream(dir.file("quorlin.conf")) << "[queue]\n" << queueKeys
                                            << (onSqlite() ? "" : "url=" + any->location() + "\n") << more;
  }

  // The SQLite queue file, for the tests that hold to SQLite.
  sqlite::Database queue() { return sqlite::Database(dir.file("Reportqueue.mdb")); }
  bool onSqlite() const { return any->backend() == quorlin::testing::Backend::Sqlite; }
  // The column that gives the rows' queue order.
  const char* queueOrder() const { return onSqlite() ? "rowid" : "QueueRow"; }

  // A request for the archive database unless `databasePath` names another.
  void insert(std::int64_t sequence, const char* format, const char* report = "rptSales",
              const char* queryText = "", std::optional<std::string> databasePath = std::nullopt) {
    any->exec(
        "INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText, ReportFormat)"
        " VALUES (?1, ?2, ?3, 'qrySales', ?4, ?5)",
        {std::to_string(sequence), databasePath.value_or(dir.file("Reportqueuearchive.mdb")), report, queryText,
         format ? quorlin::testing::Value(format) : std::nullopt});
  }

  std::vector<Row> rows() {
    std::vector<Row> out;
    for (const auto& r : any->rows(std::string("SELECT Sequence, ReportFormat, ReportFile, ErrorMessage, TimeStamp, "
                                               "Complete FROM tblReportQueue ORDER BY ") +
                                   queueOrder()))
      out.push_back({std::stoll(*r[0]), r[1], r[2], r[3], r[4], r[5] != "0"});
    return out;
  }

  TempDir dir;
  std::optional<quorlin::testing::AnyQueue> any;
  settings::ServerSettings settings;
  StandInLog log;
  Recorder rec;
  // Holds pointers to settings and rec and a lambda that uses log, so it is declared after them
  // and destroyed before them.
  queue::QueueContext ctx;
};

// The same, with the queue on SQLite and on PostgreSQL (named in the
// program folder's quorlin.conf).
class LoopOnBoth : public LoopTest, public ::testing::WithParamInterface<quorlin::testing::Backend> {
 protected:
  quorlin::testing::Backend backend() const override { return GetParam(); }
};

}  // namespace

TEST(QueueNames, FormatNamingAndWhereTables) {
  struct F {
    const char* in;
    const char* code;
    const char* ext;
  };
  // The match is exact, including case and trailing spaces, and anything unknown becomes PDF. RAW
  // is the one format here whose code and extension differ: it stays RAW but is written as XLS.
  for (const F& f : {F{"RTF", "RTF", "RTF"}, F{"PDF", "PDF", "PDF"}, F{"XLS", "XLS", "XLS"},
                     F{"SNP", "SNP", "SNP"}, F{"HTM", "HTM", "HTM"}, F{"RAW", "RAW", "XLS"},
                     F{"rtf", "PDF", "PDF"}, F{"DOC", "PDF", "PDF"}, F{"", "PDF", "PDF"}, F{"PDF ", "PDF", "PDF"}}) {
    auto n = queue::normaliseFormat(f.in);
    EXPECT_EQ(n.code, f.code) << f.in;
    EXPECT_EQ(n.extension, f.ext) << f.in;
  }
  struct N {
    std::int32_t seq;
    std::int16_t max;
    const char* name;
  };
  // The number is the remainder of seq divided by max: 217 % 200 is 17, and 200 and 40000 both
  // give 0. A C++ remainder takes the sign of the dividend, so -17 stays -17 and the name contains
  // a minus.
  for (const N& n : {N{17, 200, "Report17.PDF"}, N{200, 200, "Report0.PDF"}, N{217, 200, "Report17.PDF"},
                     N{-17, 200, "Report-17.PDF"}, N{40000, 200, "Report0.PDF"}, N{32767, 32767, "Report0.PDF"}})
    EXPECT_EQ(queue::outputFileName(n.seq, n.max, "PDF"), n.name) << n.seq;
  // Dividing an integer by zero is undefined in C++, so a limit of 0 has to be caught before the
  // remainder is taken.
  EXPECT_THROW(queue::outputFileName(1, 0, "PDF"), std::domain_error);

  struct W {
    const char* in;
    const char* query;
    const char* where;
  };
  // Only the first five characters are compared, in any case and without looking for the end of a
  // word, so "whereabouts" leaves "abouts" as the clause. A leading space prevents the match, and
  // the text after the keyword keeps its own leading space.
  for (const W& w : {W{"WHERE [Region]='East'", "", " [Region]='East'"}, W{"Where x=1", "", " x=1"},
                     W{" WHERE x=1", " WHERE x=1", ""}, W{"WHERE", "", ""}, W{"WHER", "WHER", ""},
                     W{"SELECT * FROM t", "SELECT * FROM t", ""}, W{"whereabouts", "", "abouts"}}) {
    auto s = queue::splitWhere(w.in);
    EXPECT_EQ(s.queryText, w.query) << w.in;
    EXPECT_EQ(s.whereClause, w.where) << w.in;
  }
}

TEST_P(LoopOnBoth, CompletesEveryWaitingRowWithItsOutcome) {
  insert(17, "RTF");
  insert(18, "RTF", "rptMissing");
  insert(217, "RAW");
  queue::RunQueue(ctx);
  auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].reportFile, "Report17.RTF");
  EXPECT_FALSE(r[0].error);
  EXPECT_FALSE(r[1].reportFile);
  EXPECT_EQ(r[1].error, "The report 'rptMissing' does not exist.");
  EXPECT_EQ(r[2].reportFile, "Report17.XLS");
  for (const auto& row : r) {
    EXPECT_TRUE(row.complete);
    ASSERT_TRUE(row.timeStamp);
    EXPECT_EQ(row.timeStamp->size(), 19u) << *row.timeStamp;
  }
  EXPECT_EQ(rec.statuses.front(), "Waiting for report requests...");
  EXPECT_EQ(rec.statuses[1], "Creating report 'rptSales' as 'Report17.RTF'");
  EXPECT_EQ(log.instances, 1);
  EXPECT_EQ(log.quits, 1);
  EXPECT_EQ(rec.yields, 3 + 1) << "one yield per row and one per pass";
  // The requester's database is opened once for all three rows.
  EXPECT_EQ(std::count_if(log.calls.begin(), log.calls.end(),
                          [](auto& c) { return c.rfind("OpenCurrentDatabase", 0) == 0; }), 1);
}

TEST_F(LoopTest, APoisonRowIsCompletedWithItsErrorAndTheQueueGoesOn) {
  struct Case {
    std::int64_t sequence;
    const char* format;
    const char* error;
  };
  // The first number is above 2147483647, the largest 32-bit value. The second, 2 to the power 40,
  // has 32 zero low bits, so cutting it down without a check would quietly turn it into 0.
  for (const Case& c : {Case{3000000000LL, "PDF", "Overflow: the request's Sequence 3000000000 is out of range."},
                        Case{std::int64_t{1} << 40, "RTF", "Overflow: the request's Sequence 1099511627776 is out of range."},
                        Case{2, nullptr, "Invalid use of Null: the request's ReportFormat is Null."}}) {
    SetUp();
    // ctx keeps pointing at the same log and rec objects, so they are emptied by assignment and
    // need no new wiring.
    log = {};
    rec = {};
    insert(1, "RTF");
    insert(c.sequence, c.format);
    insert(5, "RTF");
    queue::RunQueue(ctx);
    auto r = rows();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].reportFile, "Report1.RTF");
    EXPECT_TRUE(r[1].complete) << "left waiting, the row would end every later run";
    EXPECT_FALSE(r[1].reportFile);
    EXPECT_EQ(r[1].error, c.error);
    EXPECT_EQ(r[2].reportFile, "Report5.RTF") << "the rows after it are served";
    // rfind with position 0 only matches at the start of the text. A status that begins with
    // "ERROR: " reports a failure of the run, while a request's own error belongs in its row.
    for (const std::string& s : rec.statuses) EXPECT_NE(s.rfind("ERROR: ", 0), 0u) << s;
    sqlite::Database db = queue();
    // The next case expects exactly three rows.
    db.exec("DELETE FROM tblReportQueue");
  }
}

namespace {
class LoopOverEngines : public LoopTest, public ::testing::WithParamInterface<quorlin::testing::EngineKind> {
 protected:
  // The base version assigns startAccess too, so the engine under test can only be put in place
  // after it has run.
  void SetUp() override {
    LoopTest::SetUp();
    quorlin::testing::makeRequesterFolder(dir.path());
    ctx.startAccess = [this] { return GetParam().make(log); };
  }
};
}  // namespace

// A database that cannot be opened fails its own request with the engine's
// message, whether another database was open before or none; the requests
// after it open their database and are produced.
TEST_P(LoopOverEngines, AnUnopenableDatabaseFailsOnlyItsOwnRequest) {
  for (const auto& [what, path] : quorlin::testing::unopenablePaths(dir)) {
    SCOPED_TRACE(what);
    rec = {};
    queue().exec("DELETE FROM tblReportQueue");
    // The order covers each transition: request 1 fails with no database open before it, 3 and 5
    // fail after a good one was open, and 2 and 4 must recover from the failure before them.
    insert(1, "RTF", "rptTest", "", path);
    insert(2, "RTF", "rptTest");
    insert(3, "RTF", "rptTest", "", path);
    insert(4, "RTF", "rptTest");
    insert(5, "RTF", "rptTest", "", path);
    queue::RunQueue(ctx);
    auto r = rows();
    ASSERT_EQ(r.size(), 5u);
    for (const auto& row : r) EXPECT_TRUE(row.complete);
    ASSERT_TRUE(r[0].error);
    EXPECT_NE(r[0].error->find("'" + path + "'"), std::string::npos) << "names the path";
    // Indexes 2 and 4 are requests 3 and 5; their message must equal that of request 1, so nothing
    // left over from the earlier database may show up in it.
    for (int i : {2, 4}) EXPECT_EQ(r[i].error, r[0].error) << "the open's own message, after a database was closed";
    for (int i : {1, 3}) {
      EXPECT_FALSE(r[i].error) << *r[i].error;
      // Index i holds request i + 1, so r[1] belongs to Report2.RTF.
      EXPECT_TRUE(std::filesystem::exists(dir.file("Report" + std::to_string(i + 1) + ".RTF")));
    }
    EXPECT_EQ(queue::QueueRunning, 0) << "the run went on until it was stopped";
  }
}

TEST_F(LoopTest, AValueOfQuorlinConfThatCannotBeUsedIsToldOnStandardError) {
  // The loop looks for quorlin.conf in programFolder, which SetUp sets to this folder. The file
  // must exist before RunQueue, which reads it during the run.
  std::ofstream(dir.file("quorlin.conf")) << "[limits]\nseconds=abc\n";
  insert(1, "RTF");
  ::testing::internal::CaptureStderr();
  queue::RunQueue(ctx);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[limits] seconds must be a whole number of 0 or more, not 'abc'; using 300."),
            std::string::npos)
      << err;
  EXPECT_EQ(rows()[0].reportFile, "Report1.RTF") << "the run goes on with the default";
}

namespace {

// The clock of the tests whose real report must last a while: it moves
// kEngineStep at each reading, and the engine reads it at every poll (every
// thousand SQLite instructions), so the report of kSlowWhere, which counts
// to half a million, lasts the same on it whatever the machine's speed: some
// 18 s, far more than the lease of 2 s a test gives its claim and far less
// than the default limit of 300 s. The 40 ms between the loop's turns to the
// window system are some twenty polls.
constexpr auto kEngineStep = std::chrono::milliseconds(1);
constexpr const char* kSlowWhere =
    "WHERE (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 500000) "
    "SELECT count(*) FROM c) > 0";

}  // namespace

// A caller that gives up withdraws its row (completes it with its own text);
// a report finished after that must not overwrite what the caller was told.
TEST_F(LoopTest, ARowWithdrawnWhileProducedKeepsItsWithdrawal) {
  quorlin::testing::makeRequesterFolder(dir.path());
  ctx.startAccess = [this] { return quorlin::testing::kEngines[1].make(log); };
  // The loop's turns to the window system come inside the report.
  quorlin::testing::SteppingEnv clock(kEngineStep);
  env::ScopedEnv scoped(clock);
  insert(1, "RTF", "rptTest", kSlowWhere);
  bool withdrawn = false, claimed = false;
  rec.onYield = [&] {
    if (withdrawn) return;
    withdrawn = true;
    claimed = queue().prepare("SELECT 1 FROM quorlin_request_claims").step();
    queue().exec("UPDATE tblReportQueue SET Complete=1, ErrorMessage='withdrawn' WHERE Sequence=1");
  };
  queue::RunQueue(ctx);
  ASSERT_TRUE(withdrawn);
  EXPECT_TRUE(claimed) << "withdrawn while the report was under way";
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].error, "withdrawn");
  EXPECT_FALSE(r[0].reportFile);
}

INSTANTIATE_TEST_SUITE_P(BothEngines, LoopOverEngines, ::testing::ValuesIn(quorlin::testing::kEngines),
                         quorlin::testing::engineName);

// An unusable limit is a fault of the settings and not of one request, so it ends the run and
// leaves the row waiting for a later run with a usable limit.
TEST_F(LoopTest, ZeroReportLimitEndsTheRun) {
  settings.MaxReports = 0;
  insert(1, "PDF");
  queue::RunQueue(ctx);
  EXPECT_EQ(rec.statuses.back(), "ERROR: Division by zero");
  EXPECT_FALSE(rows()[0].complete);
}

// quorlin.conf changed into one with a [queue] mistake while the program
// ran: the next run does not serve the folder's own queue either.
TEST_F(LoopTest, AQueueMistakeInTheSettingsEndsTheRunBeforeTheQueue) {
  std::ofstream(dir.file("quorlin.conf")) << "[queue]\nuri=" << dir.file("Other.mdb") << "\n";
  insert(1, "PDF");
  queue::RunQueue(ctx);
  ASSERT_EQ(rec.statuses.size(), 1u);
  EXPECT_EQ(rec.statuses[0], "ERROR: " + config::startRefusal(dir.path()));
  EXPECT_FALSE(rows()[0].complete);
}

// The engine is started before the queue is opened, so the failing path must quit it as well.
// SQLite by default creates a missing file on opening, hence the check that no empty queue
// database appears.
TEST_F(LoopTest, MissingQueueDatabaseEndsAtOnceAndQuitsTheEngine) {
  std::filesystem::remove(dir.file("Reportqueue.mdb"));
  queue::RunQueue(ctx);
  ASSERT_EQ(rec.statuses.size(), 1u);
  EXPECT_EQ(rec.statuses[0].rfind("ERROR: Could not open database '", 0), 0u) << rec.statuses[0];
  EXPECT_EQ(log.instances, 1);
  EXPECT_EQ(log.quits, 1);
  EXPECT_FALSE(std::filesystem::exists(dir.file("Reportqueue.mdb")));
}

TEST_P(LoopOnBoth, StopTakesEffectAfterThePassAndRowsAddedLaterWait) {
  rec.stopAfter = 2;
  insert(1, "RTF");
  rec.betweenPasses = [this](int pass) {
    if (pass == 1) insert(2, "RTF");   // seen by the second pass's requery
    if (pass == 2) insert(3, "RTF");   // the loop ends before a third pass
  };
  queue::RunQueue(ctx);
  auto r = rows();
  EXPECT_TRUE(r[0].complete);
  EXPECT_TRUE(r[1].complete);
  EXPECT_FALSE(r[2].complete);
  EXPECT_EQ(rec.sleeps, 2);
  EXPECT_EQ(log.quits, 1);
}

TEST_P(LoopOnBoth, TestRequestIsInsertedBetweenPassesAndProducedNext) {
  rec.stopAfter = 2;
  settings.HideAccess = 1;
  queue::PendingTestFormat = "RAW";
  queue::RunQueue(ctx);
  EXPECT_TRUE(log.visible) << "HideAccess 1 shows the engine";
  EXPECT_EQ(queue::PendingTestFormat, "");
  const auto r = any->rows("SELECT Sequence, DatabasePath, ReportName, QueryName, QueryText, ReportFormat, "
                           "P1 IS NULL, ReportFile, Complete FROM tblReportQueue");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], "1");
  EXPECT_EQ(r[0][1], dir.file("Reportqueuearchive.mdb"));
  EXPECT_EQ(r[0][2], "rptTest");
  EXPECT_EQ(r[0][3], "qryTest");
  EXPECT_EQ(r[0][4], "Select * from tblTest");
  EXPECT_EQ(r[0][5], "RAW");
  EXPECT_TRUE(r[0][6] == "1" || r[0][6] == "t") << "P1 to P10 stay Null";
  EXPECT_EQ(r[0][7], "Report1.XLS");
  EXPECT_EQ(r[0][8], "1");
  // The console is told the test's number and then its outcome.
  EXPECT_EQ(rec.testsSubmitted, (std::vector<std::optional<std::int32_t>>{1}));
  EXPECT_EQ(rec.completed, std::vector<std::string>{"1:Report1.XLS"});
}

// Only a text of exactly three characters counts as a pending format. Others are neither submitted
// nor cleared, so the value is still there after the run.
TEST_F(LoopTest, PendingFormatsOfOtherLengthsAreNotSubmitted) {
  for (const char* f : {"PD", "PDFX"}) {
    queue::PendingTestFormat = f;
    rec = {};
    queue::RunQueue(ctx);
    EXPECT_EQ(queue::PendingTestFormat, f);
    EXPECT_TRUE(rows().empty());
  }
}

// Starts recorded by earlier runs: two without a completion end the request
// with kStoppedOnIt, one is produced again; a record of another request that
// had the same rowid does not count. Each completion forgets its starts.
TEST_F(LoopTest, ARequestTheServerStoppedOnTwiceIsCompletedWithAnError) {
  insert(1, "RTF");
  insert(2, "RTF");
  insert(3, "RTF");
  {
    auto db = queue();
    queuedb::RequestStarts starts(db);
    // The arguments are the rowid and then the Sequence. Request 1 gets two matching starts and
    // request 2 gets one; request 3 gets two under Sequence 99, which do not match its own number
    // 3.
    for (int i = 0; i < 2; ++i) starts.recordStart(1, 1);
    starts.recordStart(2, 2);
    for (int i = 0; i < 2; ++i) starts.recordStart(3, 99);
  }
  queue::RunQueue(ctx);
  auto r = rows();
  EXPECT_EQ(r[0].error, queue::kStoppedOnIt);
  EXPECT_FALSE(r[0].reportFile);
  EXPECT_EQ(r[1].reportFile, "Report2.RTF");
  EXPECT_EQ(r[2].reportFile, "Report3.RTF");
  auto db = queue();
  auto count = db.prepare("SELECT COUNT(*) FROM quorlin_request_starts");
  count.step();
  // The starts recorded for Sequence 99 are gone as well: completing the row with rowid 3 clears
  // whatever was kept under that rowid.
  EXPECT_EQ(count.int64(0), 0);
  EXPECT_EQ(std::count_if(log.calls.begin(), log.calls.end(),
                          [](auto& c) { return c.rfind("OutputTo", 0) == 0; }), 2)
      << "the request the server stopped on is not produced";
  // One entry per request, in order: the failure of request 1, then an empty text for each of the
  // two successes.
  ASSERT_EQ(rec.failures.size(), 3u);
  EXPECT_EQ(rec.failures[0], queue::describeFailure(1, "rptSales", dir.file("Reportqueuearchive.mdb"),
                                                    queue::kStoppedOnIt));
  EXPECT_EQ(rec.failures[1], "") << "a success clears the last failure";
}

// A completion the queue refuses ends the run and is kept; the next run
// writes it first and does not make the report again.
TEST_F(LoopTest, ACompletionTheQueueRefusedIsWrittenByTheNextRun) {
  insert(1, "RTF");
  insert(2, "RTF");
  // The trigger makes each UPDATE of the table fail while reading still works, so the report is
  // made and only the writing of its outcome is refused.
  queue().exec("CREATE TRIGGER refuse BEFORE UPDATE ON tblReportQueue BEGIN "
               "SELECT RAISE(ABORT, 'disk I/O error'); END");
  EXPECT_EQ(queue::RunQueue(ctx), queue::RunEnd::Failed);
  EXPECT_EQ(rec.statuses.back(), "ERROR: disk I/O error");
  // The unwritten completion is kept in ctx, so the next run must be given the same context. There
  // is just one because the run ended before it reached request 2.
  ASSERT_EQ(ctx.pendingCompletions.size(), 1u);
  EXPECT_FALSE(rows()[0].complete);

  queue().exec("DROP TRIGGER refuse");
  EXPECT_EQ(queue::RunQueue(ctx), queue::RunEnd::Stopped);
  EXPECT_TRUE(ctx.pendingCompletions.empty());
  auto r = rows();
  EXPECT_EQ(r[0].reportFile, "Report1.RTF");
  EXPECT_EQ(r[1].reportFile, "Report2.RTF");
  // log covers both runs, so a count of 1 shows that the second run only wrote the kept outcome.
  EXPECT_EQ(std::count(log.calls.begin(), log.calls.end(),
                       "OutputTo Rich Text Format (*.rtf) " + dir.file("Report1.RTF")), 1)
      << "made once";
}

// At the start of a run the temporaries of report files are removed, and
// nothing else.
TEST_F(LoopTest, TemporariesOfReportFilesAreRemovedAtStart) {
  // A temporary is a report file name followed by a dot and six characters. The number may be
  // negative, as outputFileName produces such names for negative sequences.
  const std::vector<std::string> stale = {"Report3.PDF.ab12CD", "Report-4.XLS.Zz9yX0"};
  // Each name breaks one part of the pattern: no suffix, another base name, an extension that is
  // not a report format, a suffix of four characters, and no number.
  const std::vector<std::string> kept = {"Report3.PDF", "notes.txt.ab12CD", "Report3.DOC.ab12CD",
                                         "Report3.PDF.ab12", "Reportx.PDF.ab12CD"};
  for (const auto& name : stale) std::ofstream(dir.file(name)) << "partial";
  for (const auto& name : kept) std::ofstream(dir.file(name)) << "keep";
  queue::RunQueue(ctx);
  for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(dir.file(name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir.file(name))) << name;
}

// Stop inside a query that never ends: the engine stops at its next poll,
// the row waits as if it had not been started, no file is left and the run
// ends without an error.
TEST_F(LoopTest, StopInsideANeverEndingQueryAbandonsTheReport) {
  const std::string archive = quorlin::testing::makeRequesterFolder(dir.path());
  {
    sqlite::Database db(archive);
    // The recursion has no end condition, so reading the view never finishes. It supplies named
    // columns like those a report on qryTest would read, so the report starts normally and hangs
    // only in fetching rows.
    db.exec("DROP VIEW qryTest; CREATE VIEW qryTest AS SELECT x AS ID, 'n' AS Name, 'East' AS Region, "
            "1.5 AS Amount, '2024-01-01' AS OrderDate FROM (WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL "
            "SELECT x + 1 FROM n) SELECT x FROM n)");
  }
  insert(1, "RTF", "rptTest");
  insert(2, "RTF", "rptTest");
  ctx.startAccess = [this] { return quorlin::testing::kEngines[1].make(log); };
  int turns = 0;
  rec.onYield = [&] {
    if (++turns == 3) queue::QueueRunning = 0;  // a Stop, at a turn inside the report
  };
  EXPECT_EQ(queue::RunQueue(ctx), queue::RunEnd::Stopped);
  auto r = rows();
  EXPECT_FALSE(r[0].complete);
  EXPECT_FALSE(r[1].complete) << "no row is started after the stop";
  // Matching on the beginning of the name also catches a temporary such as Report1.RTF followed by
  // a suffix.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().rfind("Report1.RTF", 0), std::string::npos) << entry.path();
  auto count = queue().prepare("SELECT COUNT(*) FROM quorlin_request_starts");
  count.step();
  // The abandoned start is forgotten. If it stayed, stopping the server twice during the same
  // request would later complete it with kStoppedOnIt.
  EXPECT_EQ(count.int64(0), 0);
  EXPECT_TRUE(rec.failures.empty());
  for (const std::string& st : rec.statuses) EXPECT_NE(st.rfind("ERROR: ", 0), 0u) << st;
}

// The pending format is used up even though nothing could be queued, and the attempt must not
// create a queue database in the empty folder.
TEST(SubmitTestRequest, DropsSilentlyWhenTheQueueCannotBeOpened) {
  TempDir dir;
  queue::PendingTestFormat = "PDF";
  queue::SubmitTestRequest(dir.path());
  EXPECT_EQ(queue::PendingTestFormat, "");
  EXPECT_FALSE(std::filesystem::exists(dir.file("Reportqueue.mdb")));
}

// quorlin.conf's [limits] reach the engine: a request whose where text never
// ends is completed with the limit's error, and the next one is produced.
TEST_F(LoopTest, AnEndlessRequestStopsAtTheTimeLimitAndTheNextIsServed) {
  quorlin::testing::makeRequesterFolder(dir.path());
  ctx.startAccess = [] {
    return queue::makeEngineAccess([](const engine::PdfWriterFn&) { throw std::runtime_error("No printer."); });
  };
  std::ofstream(dir.file("quorlin.conf")) << "[limits]\nseconds=1\n";
  insert(1, "RTF", "rptTest",
         "WHERE ID IN (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c WHERE x < 0)");
  insert(2, "RTF", "rptTest");
  const auto start = std::chrono::steady_clock::now();
  queue::RunQueue(ctx);
  // Without the limit the first request never ends; the bound leaves a
  // loaded machine slack and still fails long before CTest gives up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].error, "The request ran longer than the limit of 1 second ([limits] seconds in quorlin.conf).");
  EXPECT_FALSE(r[1].error) << *r[1].error;
  EXPECT_TRUE(std::filesystem::exists(dir.file("Report2.RTF")));
}

// The request's P1 .. P10 reach the report through the real loop and
// engine: a page's value is printed, an omitted one (the single space the
// client queues) is Null, and a field of the same name comes first.
TEST_F(LoopTest, TheReportReadsTheRequestsValues) {
  const std::string archive = quorlin::testing::makeRequesterFolder(dir.path());
  // The raw string needs the delimiter json because the text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string. The record source supplies its own
  // P3, which competes with the request's P3.
  engine::RequesterDatabase(archive).saveReport("rptHello", R"json({
    "name": "rptHello", "recordSource": "SELECT 'from the row' AS P3, * FROM qryTest",
    "reportHeader": {"height": 900, "controls": [
      {"type": "textBox", "name": "txtFor", "width": 6000, "controlSource": "=\"Prepared for \" & [P1]"},
      {"type": "textBox", "name": "txtP2", "top": 300, "width": 6000,
       "controlSource": "=IIf(IsNull([p2]), \"no second value\", [P2])"},
      {"type": "textBox", "name": "txtP3", "top": 600, "width": 6000, "controlSource": "=\"P3 is \" & [P3]"}]}
  })json");
  ctx.startAccess = [this] { return quorlin::testing::kEngines[1].make(log); };
  {
    auto db = queue();
    // Written out here because insert() sets no P values. P2 is the single space that stands for
    // an omitted value, and the P3 of the request must lose to the field of the row.
    auto st = db.prepare(
        "INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText, ReportFormat, P1, P2, P3)"
        " VALUES (?1, ?2, 'rptHello', 'qryTest', ' ', 'HTM', ?3, ' ', 'from the page')");
    st.bind(1, std::int64_t{1}).bind(2, archive).bind(3, "Ms. Ñandú & Co");
    st.step();
  }
  queue::RunQueue(ctx);
  const auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  // Asserted so that a failed report shows its error text instead of a misleading failure to read
  // the file.
  ASSERT_EQ(r[0].reportFile, "Report1.HTM") << r[0].error.value_or("");
  std::ifstream in(dir.file("Report1.HTM"));
  const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The ampersand must be escaped for HTML, while the accented letters pass through unchanged.
  EXPECT_NE(html.find("Prepared for Ms. Ñandú &amp; Co"), std::string::npos) << html;
  EXPECT_NE(html.find("no second value"), std::string::npos);
  EXPECT_NE(html.find("P3 is from the row"), std::string::npos);
}

TEST_F(LoopTest, UniqueNamesAreNeverReusedAndNotToBeGuessed) {
  std::ofstream(dir.file("quorlin.conf")) << "[output]\nnames=unique\n";
  // With a limit of 2 the numbers 1, 3 and 5 all leave the remainder 1, so recycled names would
  // coincide as far as the number goes.
  settings.MaxReports = 2;
  insert(1, "RTF");
  insert(3, "RTF");
  insert(5, "RAW");
  queue::RunQueue(ctx);
  std::set<std::string> names;
  for (const Row& row : rows()) {
    ASSERT_TRUE(row.reportFile) << row.error.value_or("");
    const std::string prefix = "Report" + std::to_string(row.sequence) + "-";
    EXPECT_EQ(row.reportFile->rfind(prefix, 0), 0u) << *row.reportFile;
    // For request 1 this is 8 characters of "Report1-", 32 of the unique part and 4 for the dot
    // and extension, 44 in all.
    EXPECT_EQ(row.reportFile->size(), prefix.size() + 32 + 4) << *row.reportFile;
    EXPECT_TRUE(queue::isReportFileName(*row.reportFile)) << *row.reportFile;
    EXPECT_TRUE(std::filesystem::exists(dir.file(*row.reportFile))) << "each keeps its own file";
    names.insert(*row.reportFile);
  }
  EXPECT_EQ(names.size(), 3u) << "1, 3 and 5 share Report1 under recycling";
  EXPECT_FALSE(queue::isReportFileName("Report1-.RTF"));
  EXPECT_FALSE(queue::isReportFileName("Report1-xyz.RTF"));
}

TEST(OldReportRemoval, RemovesOnlyOldReportFilesAtMostOnceAMinute) {
  TempDir dir;
  // The same moment is used for ageing the files and for the removal, so the ages are exact and do
  // not depend on how fast the test runs.
  const auto now = std::chrono::system_clock::now();
  auto writeAged = [&](const std::string& name, std::chrono::hours age) {
    std::ofstream(dir.file(name)) << "x";
    // last_write_time takes a time of the file clock, whose epoch may differ from that of the
    // system clock, so the value has to be converted.
    std::filesystem::last_write_time(
        dir.file(name), std::chrono::file_clock::from_sys(now - age));
  };
  writeAged("Report1.PDF", std::chrono::hours(30));
  writeAged("Report2-0123456789abcdef0123456789abcdef.XLS", std::chrono::hours(25));
  writeAged("Report3.PDF", std::chrono::hours(2));
  writeAged("index.html", std::chrono::hours(100));
  writeAged("Report4.DOC", std::chrono::hours(100));

  EXPECT_EQ(queue::OldReportRemoval(0).run(dir.path(), now), 0) << "0 keeps every file";
  queue::OldReportRemoval removal(24);
  // With a limit of 24 hours the files aged 30 and 25 hours go and the one aged 2 hours stays. The
  // other two are older than all of these but do not have report file names.
  EXPECT_EQ(removal.run(dir.path(), now), 2);
  EXPECT_FALSE(std::filesystem::exists(dir.file("Report1.PDF")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("Report2-0123456789abcdef0123456789abcdef.XLS")));
  for (const char* kept : {"Report3.PDF", "index.html", "Report4.DOC"})
    EXPECT_TRUE(std::filesystem::exists(dir.file(kept))) << kept;

  writeAged("Report5.PDF", std::chrono::hours(48));
  // Report5 is already old enough, but the last removal was only 30 seconds ago, so the folder is
  // left alone.
  EXPECT_EQ(removal.run(dir.path(), now + std::chrono::seconds(30)), 0) << "within the minute";
  // Ages are measured from the time passed in: Report3 is now 2 + 23 = 25 hours old and Report5 is
  // 48 + 23 = 71.
  EXPECT_EQ(removal.run(dir.path(), now + std::chrono::hours(23)), 2)
      << "Report5, and Report3 now past 24 hours";
}

namespace {

// Claims as other servers leave them in the claims table, and their starts.
void claimAs(const quorlin::testing::AnyQueue& q, std::int64_t row, std::int64_t sequence, const char* holder,
             double leaseLeft, int starts = 0) {
  const bool sqlite = q.backend() == quorlin::testing::Backend::Sqlite;
  if (sqlite) {
    q.exec(queuedb::claimsTableSql());
    q.exec(queuedb::startsTableSql());
  }
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  q.exec(std::string("INSERT INTO quorlin_request_claims (RequestRow, Sequence, Holder, LeaseUntil, OutputFile)"
                     " VALUES (?1, ?2, ?3, ") +
             (sqlite ? "?4" : "to_timestamp(?4)") + ", '')",
         {std::to_string(row), std::to_string(sequence), holder, decimal::fixed(now + leaseLeft, 3)});
  if (starts > 0)
    q.exec("INSERT INTO quorlin_request_starts (RequestRow, Sequence, Starts) VALUES (?1, ?2, ?3)",
           {std::to_string(row), std::to_string(sequence), std::to_string(starts)});
}

}  // namespace

// Another server's live claim keeps its request from this server; a lapsed
// one is taken over and counts as one start, so a request two servers died
// on is not started a third time; a claim recorded for a row another
// program replaced does not count. On PostgreSQL a lease lapses by the
// database's clock; on a SQLite file once this server has seen the claim
// unrenewed for a lease of its own clock, so there the lapsed claims pass
// at the second pass, after the clock moved by a lease and the live claim's
// holder renewed it.
TEST_P(LoopOnBoth, ClaimsOfOtherServersHoldUntilTheirLeaseEnds) {
  quorlin::testing::ManualEnv clock;
  env::ScopedEnv scoped(clock);
  for (int s = 1; s <= 5; ++s) insert(s, "RTF");
  claimAs(*any, 1, 1, "other:1:live", 60);
  claimAs(*any, 2, 2, "other:2:lapsed", -1, 1);
  claimAs(*any, 3, 3, "other:3:lapsed", -1, 2);
  claimAs(*any, 5, 99, "other:5:replaced", 60);
  rec.stopAfter = 2;
  rec.betweenPasses = [&](int) {
    clock.advance(std::chrono::seconds(config::QueueOptions{}.leaseSeconds));
    any->exec(onSqlite() ? "UPDATE quorlin_request_claims SET LeaseUntil = LeaseUntil + 1 WHERE RequestRow = 1"
                         : "UPDATE quorlin_request_claims SET LeaseUntil = LeaseUntil + interval '1 second'"
                           " WHERE RequestRow = 1");
  };
  queue::RunQueue(ctx);
  auto r = rows();
  EXPECT_FALSE(r[0].complete) << "a live claim of another server is left alone";
  EXPECT_EQ(r[1].reportFile, "Report2.RTF");
  EXPECT_EQ(r[2].error, queue::kStoppedOnIt);
  EXPECT_EQ(r[3].reportFile, "Report4.RTF");
  EXPECT_EQ(r[4].reportFile, "Report5.RTF");
  const auto left = any->rows("SELECT RequestRow, Holder FROM quorlin_request_claims");
  ASSERT_EQ(left.size(), 1u) << "each completion forgets its claim";
  EXPECT_EQ(left[0][0], "1");
  EXPECT_EQ(left[0][1], "other:1:live");
  EXPECT_EQ(any->scalar("SELECT count(*) FROM quorlin_request_starts"), "0");
}

// While a report runs longer than the lease, its claim stays live (the loop
// renews it at its turns, by the clock it reads), and a claim that another
// server took over in the meantime makes this server's completion void. The
// real engine's report lasts some 18 s of a clock that moves with its polls
// (kEngineStep), against a lease of 2 s.
TEST_P(LoopOnBoth, ALongReportRenewsItsClaimAndOnlyTheHolderCompletes) {
  quorlin::testing::makeRequesterFolder(dir.path());
  ctx.startAccess = [this] { return quorlin::testing::kEngines[1].make(log); };
  constexpr auto kLease = std::chrono::seconds(2);
  writeConf("lease_seconds=2\n");
  for (bool takenOver : {false, true}) {
    SCOPED_TRACE(takenOver ? "taken over" : "kept");
    any->exec("DELETE FROM tblReportQueue");
    rec = {};
    insert(1, "RTF", "rptTest", kSlowWhere);
    quorlin::testing::SteppingEnv clock(kEngineStep);
    env::ScopedEnv scoped(clock);
    // Each renewal of the claim is counted by a trigger of the test's, so a
    // renewal shows whatever the resolution of the stored lease end; at each
    // turn inside the report the test notes when (by the clock, read without
    // moving it) the count last moved on.
    if (onSqlite()) {
      any->exec("CREATE TABLE IF NOT EXISTS test_renewals (n INTEGER)");
    } else {
      any->exec("CREATE TABLE IF NOT EXISTS test_renewals (n integer)");
      any->exec("CREATE OR REPLACE FUNCTION test_renewed() RETURNS trigger LANGUAGE plpgsql AS"
                " $$ BEGIN INSERT INTO test_renewals VALUES (1); RETURN NULL; END $$");
    }
    any->exec("DELETE FROM test_renewals");
    bool counting = false;
    std::optional<double> lease;
    std::chrono::nanoseconds first{0}, last{0}, renewed{0}, longestUnrenewed{0};
    long renewals = 0;
    bool leaseWentBack = false;
    rec.onYield = [&] {
      const auto stored = any->rows(onSqlite() ? "SELECT LeaseUntil FROM quorlin_request_claims"
                                               : "SELECT extract(epoch FROM LeaseUntil) FROM quorlin_request_claims");
      if (stored.empty()) return;  // a turn after the report
      if (takenOver) {
        any->exec("UPDATE quorlin_request_claims SET Holder='other:1:new'");
        return;
      }
      if (!counting) {  // the claims table is there once a claim is
        if (!onSqlite()) any->exec("DROP TRIGGER IF EXISTS test_renewed ON quorlin_request_claims");
        any->exec(onSqlite() ? "CREATE TRIGGER IF NOT EXISTS test_renewed AFTER UPDATE ON quorlin_request_claims"
                               " BEGIN INSERT INTO test_renewals VALUES (1); END"
                             : "CREATE TRIGGER test_renewed AFTER UPDATE ON quorlin_request_claims"
                               " FOR EACH ROW EXECUTE FUNCTION test_renewed()");
        counting = true;
      }
      const auto at = clock.elapsed();
      const double until = decimal::parse(*stored[0][0]).value();
      const long count = std::stol(*any->rows("SELECT count(*) FROM test_renewals")[0][0]);
      if (!lease) {
        first = renewed = at;
      } else if (count != renewals) {
        longestUnrenewed = std::max(longestUnrenewed, at - renewed);
        renewed = at;
      }
      leaseWentBack = leaseWentBack || (lease && until < *lease);
      renewals = count;
      lease = until;
      last = at;
    };
    queue::RunQueue(ctx);
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    if (takenOver) {
      EXPECT_FALSE(r[0].complete) << "left to the server that holds the claim";
    } else {
      ASSERT_TRUE(lease) << "no turn came inside the report";
      ASSERT_GT(last - first, kLease + std::chrono::milliseconds(500)) << "the report must outlast the lease";
      EXPECT_GE(renewals, 3);
      EXPECT_FALSE(leaseWentBack);
      EXPECT_LT(std::max(longestUnrenewed, last - renewed), kLease) << "the lease went unrenewed for its length";
      EXPECT_EQ(r[0].reportFile, "Report1.RTF") << r[0].error.value_or("");
    }
  }
}

// A request queued while a pass is under way ends the pause after the pass
// at once; with wake-ups off (every notification lost) it waits out the
// 400 ms pause and is produced by the next pass all the same. The woken
// pause is made a minute long, so its wake is told from its end however
// slow the machine.
TEST_P(LoopOnBoth, ARequestQueuedDuringAPassEndsThePauseOrWaitsOnePass) {
  for (bool wakeUps : {true, false}) {
    SCOPED_TRACE(wakeUps ? "wake-ups" : "wake-ups off");
    writeConf(std::string("wake_ups=") + (wakeUps ? "on" : "off") + "\n");
    any->exec("DELETE FROM tblReportQueue");
    rec = {};
    rec.waits = true;
    if (wakeUps) rec.firstWait = std::chrono::minutes(1);
    rec.stopAfter = 2;
    insert(1, "RTF");
    rec.onYield = [&] {
      if (rec.yields == 1) insert(2, "RTF");
    };
    queue::RunQueue(ctx);
    auto r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].reportFile, "Report2.RTF") << "served by the second pass";
    ASSERT_EQ(rec.waited.size(), 2u);
    if (wakeUps)
      EXPECT_LT(rec.waited[0], std::chrono::seconds(30)) << "woken by the request, not by the end of the wait";
    else
      EXPECT_GE(rec.waited[0], std::chrono::milliseconds(395));
  }
}

INSTANTIATE_TEST_SUITE_P(BothQueues, LoopOnBoth,
                         ::testing::Values(quorlin::testing::Backend::Sqlite, quorlin::testing::Backend::Postgres),
                         [](const auto& info) { return std::string(quorlin::testing::backendName(info.param)); });
