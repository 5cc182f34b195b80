#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "queuedb/client_queue.h"
#include "queuedb/commit_watch.h"
#include "queuedb/install.h"
#include "queuedb/next_sequence.h"
#include "queuedb/pg_queue.h"
#include "queuedb/queue_request.h"
#include "queuedb/server_queue.h"
#include "queuedb/sqlite_server_queue.h"
#include "sqlite/sqlite.h"
#include "tests/support/any_queue.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

using namespace quorlin;
using quorlin::testing::ManualEnv;
using quorlin::testing::TempDir;

namespace {

std::string queueFile(const TempDir& dir) { return dir.file("Reportqueue.mdb"); }

// The value is pasted in as SQL text, so a caller can store NULL or a quoted string as well as a
// number.
void setCounter(const std::string& path, const std::string& valueSql) {
  sqlite::Database db(path);
  db.exec("UPDATE tblReportQueue_ID SET NextCounter = " + valueSql);
}

std::int64_t counter(const std::string& path) {
  sqlite::Database db(path);
  auto st = db.prepare("SELECT NextCounter FROM tblReportQueue_ID");
  st.step();
  return st.int64(0);
}

}  // namespace

TEST(Database, OpeningNeverCreatesAFile) {
  TempDir dir;
  const auto path = dir.file("missing.mdb");
  try {
    sqlite::Database db(path);
    // FAIL returns from the test at once, so the check for a stray file below runs only after the
    // expected error.
    FAIL() << "opened a missing file";
  } catch (const sqlite::DbError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Database, AFileThatIsNotADatabaseFailsAtOpen) {
  TempDir dir;
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // open below.
  std::ofstream(dir.file("junk.mdb")) << "this is not a database, only some words in a file....";
  // SQLite itself reads the file header lazily and would accept this path, so the constructor has
  // to touch the contents to fail here rather than at the first query.
  EXPECT_THROW(sqlite::Database(dir.file("junk.mdb")), sqlite::DbError);
}

TEST(Install, CreatesBothDatabasesAndRefusesToOverwrite) {
  TempDir dir;
  auto lines = queuedb::createQueueDatabases(dir.path(), false);
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(counter(queueFile(dir)), 1);
  {
    // A row inserted with only the request fields takes the defaults.
    sqlite::Database db(queueFile(dir));
    db.exec("INSERT INTO tblReportQueue (Sequence, ReportFormat) VALUES (1, 'PDF')");
    auto st = db.prepare("SELECT Complete, ReportFile IS NULL, ErrorMessage IS NULL, TimeStamp IS NULL FROM tblReportQueue");
    ASSERT_TRUE(st.step());
    // Column 0 is Complete itself and must be 0; the other three are IS NULL tests, which yield 1
    // when the field is null.
    for (int c = 0; c < 4; ++c) EXPECT_EQ(st.int64(c), c == 0 ? 0 : 1) << c;
  }
  {
    // The archive holds every field of the queue table, and the test objects.
    sqlite::Database archive(dir.file("Reportqueuearchive.mdb"));
    // Preparing compiles the statement without running it, which is enough to fail on a missing
    // column even though the archive may be empty.
    for (auto field : queuedb::kQueueFields)
      EXPECT_NO_THROW(archive.prepare("SELECT " + std::string(field) + " FROM tblReportQueueArchive")) << field;
    auto st = archive.prepare("SELECT count(*) FROM qryTest");
    ASSERT_TRUE(st.step());
    EXPECT_GT(st.int64(0), 0);
  }
  EXPECT_THROW(queuedb::createQueueDatabases(dir.path(), false), std::runtime_error);
  EXPECT_EQ(counter(queueFile(dir)), 1) << "a refusal must leave the old database";
  // The row inserted above is still in the old file, so a count of 0 below proves the replacement.
  // The blocks above have closed their connections by now.
  queuedb::createQueueDatabases(dir.path(), true);
  sqlite::Database db(queueFile(dir));
  auto st = db.prepare("SELECT count(*) FROM tblReportQueue");
  st.step();
  EXPECT_EQ(st.int64(0), 0) << "--force starts afresh";
}

TEST(Allocation, HandsOutTheCounterAndAdvancesIt) {
  TempDir dir;
  quorlin::testing::makeQueueDatabases(dir.path());
  setCounter(queueFile(dir), "41");
  sqlite::Database db(queueFile(dir));
  // The value returned is the one before the increment: 41 stored gives 41 and then 42, and leaves
  // 43 for the next caller.
  EXPECT_EQ(queuedb::allocateSequence(db), 41);
  EXPECT_EQ(queuedb::allocateSequence(db), 42);
  EXPECT_EQ(counter(queueFile(dir)), 43);
}

TEST(Allocation, BadCountersFailAndStayUnchanged) {
  struct Case {
    const char* value;
    const char* message;
  };
  // The first value is the largest signed 32-bit integer, so it has no successor in that range.
  // The texts are SQL literals, used both to set the counter and to compare it afterwards.
  for (const Case& c : {Case{"2147483647", "Overflow"}, Case{"NULL", "Null"}, Case{"'abc'", "Type mismatch"}}) {
    TempDir dir;
    quorlin::testing::makeQueueDatabases(dir.path());
    setCounter(queueFile(dir), c.value);
    {
      sqlite::Database db(queueFile(dir));
      try {
        queuedb::allocateSequence(db);
        ADD_FAILURE() << c.value << " was allocated";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      }
    }
    // The callback stands in for the delay between attempts, so the test counts the pauses without
    // sleeping. A failure that repetition cannot cure is still retried, and ends in -1 instead of
    // an exception.
    int pauses = 0;
    EXPECT_EQ(queuedb::NextSequence(queueFile(dir), [&] { ++pauses; }), -1) << c.value;
    EXPECT_EQ(pauses, 5) << "five repeats, then give up";
    sqlite::Database db(queueFile(dir));
    // quote() renders the value as an SQL literal, so NULL, a number and 'abc' with its quotes can
    // each be compared with the text that set them.
    auto st = db.prepare("SELECT quote(NextCounter) FROM tblReportQueue_ID");
    st.step();
    EXPECT_EQ(st.text(0), std::string(c.value)) << "counter must be left unchanged";
  }
}

TEST(Allocation, MissingQueueFileGivesUpAfterFiveRepeats) {
  TempDir dir;
  int pauses = 0;
  EXPECT_EQ(queuedb::NextSequence(dir.file("Reportqueue.mdb"), [&] { ++pauses; }), -1);
  EXPECT_EQ(pauses, 5);
  EXPECT_FALSE(std::filesystem::exists(dir.file("Reportqueue.mdb")));
}

TEST(Allocation, ConcurrentProcessesNeverShareANumber) {
  TempDir dir;
  quorlin::testing::makeQueueDatabases(dir.path());
  setCounter(queueFile(dir), "1000");
  constexpr int kProcesses = 16, kEach = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // No connection is open in the parent at this point, as setCounter has closed its own. A
    // SQLite connection must not be carried across a fork.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::ofstream out(dir.file("out" + std::to_string(p)));
      for (int i = 0; i < kEach; ++i) out << queuedb::NextSequence(queueFile(dir), [] { usleep(2000); }) << "\n";
      // _exit runs no destructors and flushes no streams, so the file must be closed by hand or
      // buffered numbers would be lost. It also keeps the child from cleaning up the parent's
      // temporary folder or continuing with the test run.
      out.close();
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<int> seen;
  for (int p = 0; p < kProcesses; ++p) {
    std::ifstream in(dir.file("out" + std::to_string(p)));
    int n;
    while (in >> n) {
      EXPECT_NE(n, -1) << "an allocation failed under contention";
      EXPECT_TRUE(seen.insert(n).second) << n << " handed out twice";
    }
  }
  // 16 processes taking 40 numbers each make 640 distinct values, and the counter must end at
  // 1640. A lost update would show as a duplicate, a skipped number as a counter that is too high.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProcesses * kEach));
  EXPECT_EQ(counter(queueFile(dir)), 1000 + kProcesses * kEach);
}

// Callers on a PostgreSQL queue allocating at once, each over the one
// connection it keeps: waiting for another allocator's row lock is no
// failure (no repeat, no -1), whatever isolation the database's sessions
// default to.
TEST(Allocation, ConcurrentPostgresCallersNeverRepeatOrShareANumber) {
  using quorlin::testing::PgCluster;
  for (const char* isolation : {"read committed", "serializable"}) {
    const std::string db = PgCluster::shared().freshName(std::string("alloc_") + (isolation[0] == 'r' ? "rc" : "ser"));
    const std::string uri = PgCluster::shared().createDatabase(db);
    queuedb::createPgQueue(uri, false);
    PgCluster::shared().psql(db, "ALTER DATABASE " + db + " SET default_transaction_isolation = '" + isolation + "'");
    constexpr int kCallers = 24, kEach = 40;
    std::atomic<int> pauses{0};
    std::vector<std::vector<std::int32_t>> got(kCallers);
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c)
      callers.emplace_back([&, c] {
        std::unique_ptr<queuedb::ClientQueue> queue;
        for (int i = 0; i < kEach; ++i)
          got[static_cast<std::size_t>(c)].push_back(queuedb::NextSequence(uri, [&] { ++pauses; }, queue, false));
      });
    for (auto& t : callers) t.join();
    std::set<std::int32_t> seen;
    for (const auto& list : got)
      for (std::int32_t n : list) {
        EXPECT_NE(n, -1) << isolation;
        if (n != -1) {
          EXPECT_TRUE(seen.insert(n).second) << n << " handed out twice, " << isolation;
        }
      }
    EXPECT_EQ(seen.size(), std::size_t{kCallers * kEach}) << isolation;
    EXPECT_EQ(pauses, 0) << "allocations repeated under contention, " << isolation;
    EXPECT_EQ(*seen.rbegin(), kCallers * kEach) << isolation;
  }
}

// A connection kept between calls that the database ended while it was
// idle is made again at the next call, which neither fails nor counts a
// repeat, and the numbers go on.
TEST(Allocation, AKeptPostgresConnectionEndedWhileIdleIsReopenedAtOnce) {
  using quorlin::testing::PgCluster;
  const std::string db = PgCluster::shared().freshName("alloc_kept");
  const std::string uri = PgCluster::shared().createDatabase(db);
  queuedb::createPgQueue(uri, false);
  std::unique_ptr<queuedb::ClientQueue> queue;
  int pauses = 0;
  EXPECT_EQ(queuedb::NextSequence(uri, [&] { ++pauses; }, queue, false), 1);
  ASSERT_TRUE(queue);
  PgCluster::shared().psql(db, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                         " WHERE datname = current_database() AND pid <> pg_backend_pid()");
  EXPECT_EQ(queuedb::NextSequence(uri, [&] { ++pauses; }, queue, false), 2);
  EXPECT_EQ(queuedb::NextSequence(uri, [&] { ++pauses; }, queue, false), 3);
  EXPECT_EQ(pauses, 0);
}

TEST(Names, ArchivePathIsPurelyTextual) {
  // The last four characters are dropped, whatever they are, and "archive.mdb" is appended.
  // Without an extension, "Reportqueue" therefore loses "ueue", and "abc" is too short to cut.
  EXPECT_EQ(queuedb::archivePathFor("/srv/queue/Reportqueue.mdb"), "/srv/queue/Reportqueuearchive.mdb");
  EXPECT_EQ(queuedb::archivePathFor("/q/Reportqueue"), "/q/Reportqarchive.mdb");
  EXPECT_THROW(queuedb::archivePathFor("abc"), std::invalid_argument);
  EXPECT_EQ(sqlite::quoteIdentifier("a\"b"), "\"a\"\"b\"");
}

TEST(Database, QueueFilesUseWalAndOtherDatabasesKeepTheirJournal) {
  TempDir dir;
  for (const char* name : {"queue.db", "theirs.db"}) {
    sqlite::Database db(dir.file(name), sqlite::OpenMode::Create);
    // Both files start in the same known mode, so a difference below comes from how they are
    // reopened.
    db.exec("PRAGMA journal_mode=DELETE; CREATE TABLE t (x)");
  }
  auto journal = [](sqlite::Database& db) {
    auto st = db.prepare("PRAGMA journal_mode");
    st.step();
    return st.text(0);
  };
  sqlite::Database queue(dir.file("queue.db"));
  EXPECT_EQ(journal(queue), "wal");
  sqlite::Database theirs(dir.file("theirs.db"), sqlite::OpenMode::ReadWriteKeepJournal);
  // The mode is read after a write, so that neither opening nor writing may have changed it.
  theirs.exec("INSERT INTO t VALUES (1)");
  EXPECT_EQ(journal(theirs), "delete");
}

// A waiter wakes for another connection's commit, whether it came during
// the wait or between markSeen and the wait; its own writes and a write
// that is not (yet) a commit do not wake it; without the watch it sleeps
// the whole timeout and still sees the change at its end. A wait that must
// be woken is given longer than the test may run (its CTest timeout), so a
// wait that returns at all was woken: no bound on how fast, and a wake that
// never comes ends as a hang the timeout catches.
TEST(CommitWatch, WakesForOtherConnectionsCommitsOnly) {
  using namespace std::chrono;
  constexpr auto kWoken = hours(2);
  TempDir dir;
  queuedb::createQueueDatabases(dir.path(), true);
  sqlite::Database waiter(queueFile(dir));
  auto other = [&] {
    sqlite::Database db(queueFile(dir));
    db.exec("UPDATE tblReportQueue_ID SET NextCounter = NextCounter + 1");
  };
  auto timed = [](auto&& f) {
    const auto start = steady_clock::now();
    const bool woke = f();
    return std::pair{woke, duration_cast<milliseconds>(steady_clock::now() - start)};
  };
  {
    queuedb::CommitWatch watch(waiter);
    watch.markSeen();
    // Most often during the wait; a writer that comes late commits before
    // it, which wakes the waiter as well.
    std::thread writer([&] {
      std::this_thread::sleep_for(milliseconds(100));
      other();
    });
    auto [woke, took] = timed([&] { return watch.wait(kWoken); });
    writer.join();
    EXPECT_TRUE(woke) << "woken by the commit";

    watch.markSeen();
    other();
    std::tie(woke, took) = timed([&] { return watch.wait(kWoken); });
    EXPECT_TRUE(woke) << "a commit before the wait is not lost";

    // Its own write, and another connection's pages in the WAL that are not
    // committed: held until the wait is over, then rolled back.
    watch.markSeen();
    waiter.exec("UPDATE tblReportQueue_ID SET NextCounter = NextCounter + 1");
    const std::string wal = queueFile(dir) + "-wal";
    const auto walBefore = std::filesystem::file_size(wal);
    std::mutex m;
    std::condition_variable cv;
    bool written = false, waited = false;
    std::thread uncommitted([&] {
      sqlite::Database db(queueFile(dir));
      sqlite::WriteTransaction tx(db);
      db.exec("CREATE TABLE big AS WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 200000) "
              "SELECT x, printf('%0100d', x) AS pad FROM n");
      std::unique_lock lock(m);
      written = true;
      cv.notify_all();
      cv.wait(lock, [&] { return waited; });
    });
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return written; });
    }
    EXPECT_GT(std::filesystem::file_size(wal), walBefore + 1000000) << "the uncommitted pages reached the WAL";
    std::tie(woke, took) = timed([&] { return watch.wait(milliseconds(300)); });
    {
      std::lock_guard lock(m);
      waited = true;
    }
    cv.notify_all();
    uncommitted.join();
    EXPECT_FALSE(woke) << "own writes and uncommitted pages are no commit";
    EXPECT_GE(took, milliseconds(290));
  }
  {
    queuedb::CommitWatch off(waiter, false);
    off.markSeen();
    other();
    auto [woke, took] = timed([&] { return off.wait(milliseconds(300)); });
    EXPECT_TRUE(woke) << "seen at the end of the sleep";
    EXPECT_GE(took, milliseconds(290)) << "a plain poll sleeps its whole timeout";
  }
}

// An allocation commits without waiting for a sync (the insert after it
// syncs it), and leaves its connection syncing every later commit.
TEST(Allocation, LeavesItsConnectionSyncingEveryCommit) {
  TempDir dir;
  queuedb::createQueueDatabases(dir.path(), true);
  sqlite::Database db(queueFile(dir));
  EXPECT_EQ(queuedb::allocateSequence(db), 1);
  auto st = db.prepare("PRAGMA synchronous");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.int64(0), 2) << "FULL";
}

namespace {

// A queue file holding request 1, waiting; returns its row.
std::int64_t queueOneRequest(const TempDir& dir) {
  queuedb::createQueueDatabases(dir.path(), true);
  sqlite::Database db(queueFile(dir));
  db.exec("INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText, ReportFormat)"
          " VALUES (1, 'd', 'rptTest', 'qryTest', '', 'RTF')");
  auto st = db.prepare("SELECT rowid FROM tblReportQueue");
  st.step();
  return st.int64(0);
}

const queuedb::ServerQueue::Namer kReport1 = [](const queuedb::ClaimedRequest&) { return "Report1.RTF"; };

}  // namespace

// Two servers on one queue file, the second with its wall clock an hour
// ahead or behind: it leaves the first one's claim alone while that is
// renewed, keeps its temporary, and takes the request over (as a second
// start) once the claim has stood unrenewed for a lease of its own clock.
TEST(Leases, ASkewedServerTakesOverOnlyAClaimLeftUnrenewedForALeaseOfItsOwnClock) {
  using namespace std::chrono_literals;
  for (const auto skew : {1h, -1h}) {
    SCOPED_TRACE(skew.count());
    TempDir dir;
    const std::int64_t row = queueOneRequest(dir);
    ManualEnv holderClock, takerClock(skew);
    queuedb::SqliteServerQueue holder(queueFile(dir), queuedb::newServerId(), 6, false, holderClock);
    queuedb::SqliteServerQueue taker(queueFile(dir), queuedb::newServerId(), 6, false, takerClock);
    ASSERT_TRUE(holder.claim(row, kReport1));

    // Three leases of renewals, one every third of a lease.
    for (int turn = 0; turn < 9; ++turn) {
      holderClock.advance(2s);
      takerClock.advance(2s);
      EXPECT_TRUE(taker.waitingRows().empty()) << turn;
      EXPECT_FALSE(taker.claim(row, kReport1)) << turn;
      EXPECT_EQ(taker.claimedOutputFiles(), std::vector<std::string>{"Report1.RTF"}) << turn;
      ASSERT_TRUE(holder.renew(row));
    }

    // The holder stops renewing: the last mark is first seen now.
    EXPECT_TRUE(taker.waitingRows().empty());
    takerClock.advance(5900ms);
    EXPECT_TRUE(taker.waitingRows().empty());
    EXPECT_FALSE(taker.claim(row, kReport1));
    EXPECT_EQ(taker.claimedOutputFiles(), std::vector<std::string>{"Report1.RTF"});
    takerClock.advance(100ms);
    EXPECT_TRUE(taker.claimedOutputFiles().empty()) << "a lapsed claim protects no temporary";
    EXPECT_EQ(taker.waitingRows(), std::vector<std::int64_t>{row});
    const auto taken = taker.claim(row, kReport1);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->earlierStarts, 1);
    EXPECT_FALSE(holder.renew(row)) << "the first server learns it lost the claim";
    EXPECT_FALSE(holder.complete({row, 1, "Report1.RTF", std::nullopt, "2026-01-01 00:00:00"}));
  }
}

// A claims table made by an earlier version (no Renewals) gains the column
// in place, keeps its claims, and a claim its holder renews the old way
// (LeaseUntil alone) still counts as renewed.
TEST(Leases, AClaimsTableOfAnEarlierVersionIsUpgradedInPlace) {
  using namespace std::chrono_literals;
  TempDir dir;
  const std::int64_t row = queueOneRequest(dir);
  auto renewTheOldWay = [&] {
    sqlite::Database db(queueFile(dir));
    db.exec("UPDATE quorlin_request_claims SET LeaseUntil = LeaseUntil + 2");
  };
  {
    sqlite::Database db(queueFile(dir));
    db.exec("CREATE TABLE quorlin_request_claims (RequestRow INTEGER PRIMARY KEY, Sequence INTEGER,"
            " Holder TEXT NOT NULL, LeaseUntil REAL NOT NULL, ClaimedAt TEXT, OutputFile TEXT)");
    db.exec("INSERT INTO quorlin_request_claims VALUES (" + std::to_string(row) +
            ", 1, 'elsewhere:7:1.abcdef', 0, '2026-01-01 00:00:00', 'Report1.RTF')");
  }
  ManualEnv clock;
  queuedb::SqliteServerQueue server(queueFile(dir), queuedb::newServerId(), 6, false, clock);
  {
    sqlite::Database db(queueFile(dir));
    auto st = db.prepare("SELECT Holder, Renewals FROM quorlin_request_claims");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "elsewhere:7:1.abcdef");
    EXPECT_EQ(st.int64(1), 0);
  }
  EXPECT_TRUE(server.waitingRows().empty());
  for (int turn = 0; turn < 6; ++turn) {
    clock.advance(2s);
    renewTheOldWay();
    EXPECT_TRUE(server.waitingRows().empty()) << turn;
  }
  clock.advance(6s);
  EXPECT_EQ(server.waitingRows(), std::vector<std::int64_t>{row});
  ASSERT_TRUE(server.claim(row, kReport1));
  EXPECT_TRUE(server.renew(row));
}

// Each report name notes the request that wrote its file last, on both
// queues: replaced by the next request with the name, taken away by a
// completion whose file could not be read, written for a request its
// caller withdrew too (the file under the name is that request's all the
// same). A queue made before the notes existed gains their table when a
// server opens it.
TEST(ReportFiles, EachNameNotesTheRequestThatWroteItLast) {
  using quorlin::testing::Backend;
  for (const Backend backend : {Backend::Sqlite, Backend::Postgres}) {
    SCOPED_TRACE(quorlin::testing::backendName(backend));
    TempDir dir;
    queuedb::createQueueDatabases(dir.path(), true);
    const quorlin::testing::AnyQueue queue(backend, dir.path());
    if (backend == Backend::Postgres) queue.exec("DROP TABLE quorlin_report_files");
    auto server = queuedb::openServerQueue(queue.location(), queuedb::newServerId(), 30, false);
    auto client = queuedb::openClientQueue(queue.location(), false);
    EXPECT_FALSE(client->recordedFile("Report1.RTF"));
    auto complete = [&](std::int32_t sequence, std::optional<queuedb::FileIdentity> file, bool withdrawn = false) {
      client->insert(sequence, {"d", "rptTest", "qryTest", " ", "RTF", " ", " ", " ", " ", " ", " ", " ", " ", " ", " "});
      const std::int64_t row = server->waitingRows().back();
      ASSERT_TRUE(server->claim(row, kReport1));
      if (withdrawn) {
        ASSERT_TRUE(client->withdraw(sequence, "Report Error: gone", "2026-01-01 00:00:00"));
      }
      ASSERT_TRUE(server->complete({row, sequence, "Report1.RTF", std::nullopt, "2026-01-01 00:00:00", file}));
    };
    const queuedb::FileIdentity first{10, 1'700'000'000'123'456'789, 5}, second{11, 1'700'000'001'000'000'000, 6};
    complete(1, first);
    auto note = client->recordedFile("Report1.RTF");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->sequence, 1);
    EXPECT_EQ(note->identity, first);
    complete(201, second);
    note = client->recordedFile("Report1.RTF");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->sequence, 201);
    EXPECT_EQ(note->identity, second);
    complete(401, std::nullopt);
    EXPECT_FALSE(client->recordedFile("Report1.RTF"));
    complete(601, first, true);
    note = client->recordedFile("Report1.RTF");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->sequence, 601);
    EXPECT_EQ(queue.scalar("SELECT count(*) FROM quorlin_report_files"), "1") << "one note per name";
  }
}
