// GetQueueSize, WriteQueueHTML and ArchiveQueue on real queue and archive files.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "client/ctamsek.h"
#include "client/queue_html.h"
#include "env/env.h"
#include "tests/client/client_fixture.h"
#include "tests/support/test_env.h"

using namespace quorlin;
using client::CTamsek;
using quorlin::testing::ProgramFolder;

namespace {

constexpr const char* kOpening = R"(<table border="1" cellpadding="0" cellspacing="0" width="1200">)";
constexpr const char* kHeader =
    R"(<tr><td width="110"  valign="middle" align="center"><strong>Database</strong></td>)"
    R"(<td width="160"  valign="middle" align="center"><strong>Report</strong></td>)"
    R"(<td width="110"  valign="middle" align="center"><strong>Filename</strong></td>)"
    R"(<td width="120"  valign="middle" align="center"><strong>Timestamp</strong></td>)"
    R"(<td width="100"  valign="middle" align="center"><strong>Complete</strong></td>)"
    R"(<td width="600"  valign="middle" align="center"><strong>Errors</strong></td></tr>)";

std::string htmlRow(const std::string& db, const std::string& report, const std::string& file,
                    const std::string& time, const std::string& complete, const std::string& errors) {
  return R"(<tr><td width="110"><font size="2">)" + db + R"(</font></td><td width="160"><font size="2">)" +
         report + R"(</font></td><td width="110"><font size="2">)" + file +
         R"(</font></td><td width="120"><font size="2">)" + time +
         R"(</font></td><td width="100"><font size="2">)" + complete +
         R"(</font></td><td width="600"><font size="2">)" + errors + "</font></td></tr>";
}

class QueueStatusTest : public ::testing::Test {
 protected:
  explicit QueueStatusTest(quorlin::testing::Backend backend = quorlin::testing::Backend::Sqlite) : folder(backend) {}

  // A row as the server leaves it: waiting (no outcome), done or failed.
  void insert(std::int64_t sequence, const char* reportFile = nullptr, const char* error = nullptr,
              const char* timeStamp = "2026-12-18 13:05:09", const std::string& databasePath = "/srv/sales.sqlite") {
    using quorlin::testing::Value;
    const bool complete = reportFile || error;
    folder.anyQueue().exec(
        "INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText, "
        "ReportFormat, P1, P2, P3, P4, P5, P6, P7, P8, P9, P10, ReportFile, ErrorMessage, Complete, "
        "TimeStamp) VALUES (?1, ?2, 'rptSales', 'qrySales', ' ', 'PDF', 'p1', ' ', NULL, ' ', ' ', ' ', "
        "' ', ' ', ' ', 'p10', ?3, ?4, ?5, ?6)",
        {std::to_string(sequence), databasePath, reportFile ? Value(reportFile) : std::nullopt,
         error ? Value(error) : std::nullopt, complete ? "1" : "0", complete ? Value(timeStamp) : std::nullopt});
  }
  // The Sequence numbers of a table, in order: "1,2".
  std::string sequences(const std::string& table, bool archive) {
    std::string list;
    for (const auto& row : folder.anyQueue().rows("SELECT Sequence FROM " + table + " ORDER BY Sequence", {}, archive))
      list += (list.empty() ? "" : ",") + row[0].value_or("");
    return list;
  }
  std::string queued() { return sequences("tblReportQueue", false); }
  std::string archived() { return sequences("tblReportQueueArchive", true); }

  ProgramFolder folder;
  int told = 0;
  CTamsek tamsek{[this] { ++told; }};
};

// The same, with the queue on SQLite and on PostgreSQL.
class QueueStatusOnBoth : public QueueStatusTest, public ::testing::WithParamInterface<quorlin::testing::Backend> {
 protected:
  QueueStatusOnBoth() : QueueStatusTest(GetParam()) {}
};

}  // namespace

TEST_P(QueueStatusOnBoth, AnEmptyQueue) {
  EXPECT_EQ(tamsek.GetQueueSize(folder.queuePath()), 0);
  EXPECT_EQ(tamsek.WriteQueueHTML(folder.queuePath(), 10), "Queue is empty");
  EXPECT_EQ(tamsek.ArchiveQueue(folder.queuePath()), 1);
  EXPECT_EQ(archived(), "");
  EXPECT_EQ(told, 3);
}

TEST_F(QueueStatusTest, AMissingQueueFailsTheCall) {
  EXPECT_THROW(tamsek.GetQueueSize(folder.folder() + "/Missing.mdb"), sqlite::DbError);
  EXPECT_THROW(tamsek.WriteQueueHTML(folder.folder() + "/Missing.mdb", 5), sqlite::DbError);
  EXPECT_FALSE(std::filesystem::exists(folder.folder() + "/Missing.mdb"));
  EXPECT_EQ(told, 0) << "a failed call tells the host nothing";
}

TEST_P(QueueStatusOnBoth, QueueSizeCountsOnlyWaitingRequests) {
  insert(1, "Report1.PDF");
  insert(2);
  insert(3, nullptr, "failed");
  insert(4);
  EXPECT_EQ(tamsek.GetQueueSize(folder.queuePath()), 2);
  folder.anyQueue().exec("UPDATE tblReportQueue SET Complete=1, ReportFile='x' WHERE Sequence=2");
  EXPECT_EQ(tamsek.GetQueueSize(folder.queuePath()), 1);
  EXPECT_EQ(told, 2);

  // More waiting requests than the 16-bit result holds.
  folder.anyQueue().exec(
      "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 32866) "
      "INSERT INTO tblReportQueue (Sequence, ReportFormat) SELECT i, 'PDF' FROM n");
  EXPECT_THROW(tamsek.GetQueueSize(folder.queuePath()), std::overflow_error);
  EXPECT_EQ(told, 2);
}

TEST_P(QueueStatusOnBoth, TheHtmlTableListsTheNewestRequestsInAscendingOrder) {
  insert(5, "Report5.PDF");
  insert(6);
  insert(7, "Report7.PDF", nullptr, "2026-12-18 00:00:00");
  insert(8, nullptr, "The report 'x' does not exist.", "2026-01-02 09:03:04");
  EXPECT_EQ(tamsek.WriteQueueHTML(folder.queuePath(), 3),
            kOpening + std::string(kHeader) +
                htmlRow("/srv/sales.sqlite", "rptSales", "NONE", "NONE", "NO", "NONE") +
                htmlRow("/srv/sales.sqlite", "rptSales", "Report7.PDF", "12/18/2026", "YES", "NONE") +
                htmlRow("/srv/sales.sqlite", "rptSales", "NONE", "1/2/2026 9:03:04 AM", "YES",
                        "The report &#39;x&#39; does not exist.") +
                "</font></table>");
  // More than there are: all of them.
  const std::string all = tamsek.WriteQueueHTML(folder.queuePath(), 32767);
  std::size_t rows = 0;
  for (std::size_t at = all.find("<tr>"); at != std::string::npos; at = all.find("<tr>", at + 1)) ++rows;
  EXPECT_EQ(rows, 1u + 4u);
  EXPECT_LT(all.find("Report5.PDF"), all.find("Report7.PDF"));
  // Below 1: nothing to list.
  EXPECT_EQ(tamsek.WriteQueueHTML(folder.queuePath(), 0), "Queue is empty");
  EXPECT_EQ(tamsek.WriteQueueHTML(folder.queuePath(), -1), "Queue is empty");
}

TEST_P(QueueStatusOnBoth, CellTextsAreEscaped) {
  insert(1, "<script>alert('x')</script>.PDF", nullptr, "2026-12-18 13:05:09",
         "/srv/a&b \"c\" <d>.sqlite");
  const std::string html = tamsek.WriteQueueHTML(folder.queuePath(), 1);
  EXPECT_EQ(html, kOpening + std::string(kHeader) +
                      htmlRow("/srv/a&amp;b &quot;c&quot; &lt;d&gt;.sqlite", "rptSales",
                              "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;.PDF",
                              "12/18/2026 1:05:09 PM", "YES", "NONE") +
                      "</font></table>");
  EXPECT_EQ(html.find("<script"), std::string::npos);
}

TEST_F(QueueStatusTest, APostgresqlDatabaseIsShownWithoutItsPassword) {
  const struct {
    const char* stored;
    const char* shown;
  } cases[] = {
      {"postgresql://reporter:s3cret@db.example:5432/sales", "postgresql://reporter:***@db.example:5432/sales"},
      {"postgres:///sales?host=/run/pg&password=s3cret", "postgres:///sales?host=/run/pg&amp;password=***"},
      {"postgresql://reporter@db/sales", "postgresql://reporter@db/sales"},
      // A file keeps its path byte for byte, whatever it holds.
      {"/srv/u:pw@host/password=x.sqlite", "/srv/u:pw@host/password=x.sqlite"},
  };
  std::string expected = kOpening + std::string(kHeader);
  std::int64_t sequence = 0;
  for (const auto& c : cases) {
    insert(++sequence, "Report1.PDF", nullptr, "2026-12-18 13:05:09", c.stored);
    expected += htmlRow(c.shown, "rptSales", "Report1.PDF", "12/18/2026 1:05:09 PM", "YES", "NONE");
  }
  const std::string html = tamsek.WriteQueueHTML(folder.queuePath(), 10);
  EXPECT_EQ(html, expected + "</font></table>");
  EXPECT_EQ(html.find("s3cret"), std::string::npos);
}

TEST(QueueHtml, GeneralDateTexts) {
  struct Case {
    const char* stored;
    const char* shown;
  };
  for (const Case& c : {Case{"2026-12-18 13:05:09", "12/18/2026 1:05:09 PM"},
                        Case{"2026-12-18 00:00:00", "12/18/2026"},
                        Case{"2026-12-18 00:00:01", "12/18/2026 12:00:01 AM"},
                        Case{"2026-07-04 12:00:00", "7/4/2026 12:00:00 PM"},
                        Case{"2026-07-04 23:59:59", "7/4/2026 11:59:59 PM"},
                        Case{"2026-07-04T08:30:00", "7/4/2026 8:30:00 AM"},
                        Case{"2026-07-04", "7/4/2026"},
                        Case{"yesterday", "yesterday"},
                        Case{"2026-13-04 08:30:00", "2026-13-04 08:30:00"}})
    EXPECT_EQ(client::generalDateText(c.stored), c.shown) << c.stored;
}

TEST_P(QueueStatusOnBoth, ArchivingMovesCompletedRowsWithAllTheirFields) {
  insert(1, "Report1.PDF");
  insert(2, nullptr, "failed");
  insert(3);
  EXPECT_EQ(tamsek.ArchiveQueue(folder.queuePath()), 1);
  EXPECT_EQ(queued(), "3");
  EXPECT_EQ(archived(), "1,2");
  // Field by field, Nulls and storage classes included.
  const bool sqlite = GetParam() == quorlin::testing::Backend::Sqlite;
  EXPECT_EQ(folder.anyQueue().scalar(
                std::string("SELECT count(*) FROM tblReportQueueArchive WHERE Sequence=1 AND "
                            "DatabasePath='/srv/sales.sqlite' AND ReportName='rptSales' AND QueryName='qrySales' AND "
                            "QueryText=' ' AND ReportFormat='PDF' AND P1='p1' AND P2=' ' AND P3 IS NULL AND P10='p10' "
                            "AND ReportFile='Report1.PDF' AND ErrorMessage IS NULL AND Complete=1 AND "
                            "TimeStamp='2026-12-18 13:05:09'") +
                    (sqlite ? " AND typeof(Complete)='integer'" : ""),
                {}, true),
            "1");
  EXPECT_EQ(told, 1);

  // A second archiving finds nothing more to move.
  EXPECT_EQ(tamsek.ArchiveQueue(folder.queuePath()), 1);
  EXPECT_EQ(archived(), "1,2");
}

TEST_F(QueueStatusTest, ArchivingThatCannotFinishLeavesTheQueueAsItWas) {
  insert(1, "Report1.PDF");
  insert(2);
  // No archive database: five paused repeats, then 0. The pauses pass on a
  // clock of the test's own.
  std::filesystem::remove(folder.archivePath());
  {
    quorlin::testing::ManualEnv clock;
    env::ScopedEnv scoped(clock);
    EXPECT_EQ(tamsek.ArchiveQueue(folder.queuePath()), 0);
    EXPECT_GE(clock.elapsed(), std::chrono::milliseconds(45));
  }
  EXPECT_FALSE(std::filesystem::exists(folder.archivePath())) << "opening never creates the archive";
  EXPECT_EQ(queued(), "1,2");
  EXPECT_EQ(told, 1);
  // A path too short to name an archive.
  EXPECT_EQ(tamsek.ArchiveQueue("abc"), 0);

  // An archive that lacks a field of the queue: nothing copied, nothing deleted.
  {
    auto db = sqlite::Database(folder.archivePath(), sqlite::OpenMode::Create);
    db.exec("CREATE TABLE tblReportQueueArchive (Sequence INTEGER, DatabasePath TEXT)");
  }
  EXPECT_EQ(tamsek.ArchiveQueue(folder.queuePath()), 0);
  EXPECT_EQ(queued(), "1,2");
  EXPECT_EQ(archived(), "");
}

TEST_F(QueueStatusTest, ARowAlreadyInTheArchiveIsNotCopiedAgain) {
  // As after an archiving whose delete never ran: row 1 is in both files.
  insert(1, "Report1.PDF");
  insert(2, "Report2.PDF");
  {
    auto q = folder.queue();
    q.exec("ATTACH DATABASE '" + folder.archivePath() + "' AS a");
    q.exec("INSERT INTO a.tblReportQueueArchive SELECT * FROM tblReportQueue WHERE Sequence=1");
  }
  // A reused number from an earlier counter is a different request: kept.
  {
    auto a = folder.archive();
    a.exec("INSERT INTO tblReportQueueArchive (Sequence, Complete, TimeStamp) VALUES (2, 1, '2025-01-01 10:00:00')");
  }
  EXPECT_EQ(tamsek.ArchiveQueue(folder.queuePath()), 1);
  EXPECT_EQ(archived(), "1,2,2");
  EXPECT_EQ(queued(), "");
}

TEST_F(QueueStatusTest, ARowCompletedWhileArchivingRunsStaysQueued) {
  insert(1, "Report1.PDF");
  insert(2);
  // Opened before the archiving starts and kept open, so the probe's
  // attempts below can only be refused by a writer's lock, never by the
  // file's first opening (WAL recovery) under its zero busy timeout.
  sqlite::Database probe(folder.queuePath(), sqlite::OpenMode::ReadWrite, 0);
  // Hold the archive's write lock so the archiving stops inside its work,
  // after it has chosen the rows to move.
  sqlite::Database blocker(folder.archivePath());
  blocker.exec("BEGIN IMMEDIATE");
  std::int16_t outcome = -1;
  std::thread archiver([&] { outcome = CTamsek().ArchiveQueue(folder.queuePath()); });
  // Until the archiving holds the queue's write lock: "" once it does, else
  // why not. Nothing here may return or throw while the threads run.
  const std::string lockWait = [&]() -> std::string {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        probe.exec("BEGIN IMMEDIATE");
        probe.exec("ROLLBACK");
      } catch (const sqlite::DbError& e) {
        if (e.code() == SQLITE_BUSY) return "";
        return e.what();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "the archiving never locked the queue";
  }();
  // The server completes row 2 now; its write waits for the archiving.
  std::string serverError;
  std::thread server;
  if (lockWait.empty())
    server = std::thread([&] {
      try {
        auto db = folder.queue();
        sqlite::WriteTransaction tx(db);
        db.exec("UPDATE tblReportQueue SET Complete=1, ReportFile='Report2.PDF', TimeStamp='2026-12-18 13:06:00' WHERE Sequence=2");
        tx.commit();
      } catch (const std::exception& e) {
        serverError = e.what();
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  blocker.exec("COMMIT");
  archiver.join();
  if (server.joinable()) server.join();
  ASSERT_EQ(lockWait, "");
  ASSERT_EQ(serverError, "");
  EXPECT_EQ(outcome, 1);
  EXPECT_EQ(archived(), "1");
  EXPECT_EQ(queued(), "2");
  EXPECT_EQ(folder.scalar("SELECT Complete FROM tblReportQueue WHERE Sequence=2"), "1");
}

TEST_P(QueueStatusOnBoth, ConcurrentArchivingCopiesEveryRowOnce) {
  folder.anyQueue().exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
      " INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, ReportFormat, Complete, ReportFile, TimeStamp)"
      " SELECT i, 'd', 'r', 'PDF', CASE WHEN i % 3 <> 0 THEN 1 ELSE 0 END, CASE WHEN i % 3 <> 0 THEN 'f' END,"
      " '2026-12-18 13:05:09' FROM n");
  std::vector<std::thread> archivers;
  std::vector<std::int16_t> outcomes(8, -1);
  for (int i = 0; i < 8; ++i)
    archivers.emplace_back([&, i] { outcomes[static_cast<std::size_t>(i)] = CTamsek().ArchiveQueue(folder.queuePath()); });
  for (auto& t : archivers) t.join();
  for (auto o : outcomes) EXPECT_EQ(o, 1);
  const auto counts = folder.anyQueue().rows("SELECT count(*), count(DISTINCT Sequence) FROM tblReportQueueArchive", {}, true);
  EXPECT_EQ(counts[0][0], "267");
  EXPECT_EQ(counts[0][1], "267");
  EXPECT_EQ(folder.scalar("SELECT count(*) FROM tblReportQueue"), "133");
  EXPECT_EQ(folder.scalar("SELECT count(*) FROM tblReportQueue WHERE Complete<>0"), "0");
}

INSTANTIATE_TEST_SUITE_P(BothQueues, QueueStatusOnBoth,
                         ::testing::Values(quorlin::testing::Backend::Sqlite, quorlin::testing::Backend::Postgres),
                         [](const auto& info) { return std::string(quorlin::testing::backendName(info.param)); });
