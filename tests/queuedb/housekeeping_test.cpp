// The archive trimmed by age on both backends, and the queue files giving
// their free pages back: in place for a file of this version, by one
// rebuild for an older file, and never while a rebuild could renumber a
// queued row.
#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "queuedb/housekeeping.h"
#include "queuedb/install.h"
#include "queuedb/queue_request.h"
#include "sqlite/sqlite.h"
#include "tests/support/any_queue.h"
#include "tests/support/temp_dir.h"

using namespace quorlin;
using quorlin::testing::AnyQueue;
using quorlin::testing::Backend;
using quorlin::testing::TempDir;

namespace {

// A moment of local time, as the queue's TimeStamp states it.
std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

class TrimArchive : public ::testing::TestWithParam<Backend> {};

TEST_P(TrimArchive, RemovesOnlyRowsOlderThanKeepDays) {
  TempDir dir;
  if (GetParam() == Backend::Sqlite) queuedb::createQueueDatabases(dir.path(), false);
  const AnyQueue q(GetParam(), dir.path());
  const auto add = [&](int sequence, const quorlin::testing::Value& stamp) {
    q.rows("INSERT INTO tblReportQueueArchive (Sequence, Complete, TimeStamp) VALUES (?1, 1, ?2)",
           {std::to_string(sequence), stamp}, true);
  };
  // Kept to the second: seven days before noon on 10 March is noon on 3 March.
  add(1, "2026-03-03 11:59:59");
  add(2, "2026-03-03 12:00:00");
  add(3, "2026-03-09 08:00:00");
  add(4, std::nullopt);           // no time: its age is unknown
  add(5, "03/01/2020 10:00:00");  // not the stored form
  add(6, "2025-12-31 23:00:00");
  // More old rows than one batch takes, twice over.
  q.rows(GetParam() == Backend::Sqlite
             ? "WITH RECURSIVE n(x) AS (SELECT 100 UNION ALL SELECT x + 1 FROM n WHERE x < 12099) "
               "INSERT INTO tblReportQueueArchive (Sequence, Complete, TimeStamp) SELECT x, 1, '2024-06-01 00:00:00' FROM n"
             : "INSERT INTO tblReportQueueArchive (Sequence, Complete, TimeStamp) "
               "SELECT x, 1, '2024-06-01 00:00:00' FROM generate_series(100, 12099) x",
         {}, true);
  const auto now = localTime(2026, 3, 10, 12);

  EXPECT_EQ(queuedb::trimArchive(q.location(), 0, now), 0) << "0 keeps every row";
  EXPECT_EQ(queuedb::trimArchive(q.location(), 7, now), 12002);
  std::set<std::string> left;
  for (const auto& row : q.rows("SELECT Sequence FROM tblReportQueueArchive", {}, true)) left.insert(*row[0]);
  EXPECT_EQ(left, (std::set<std::string>{"2", "3", "4", "5"}));
  EXPECT_EQ(queuedb::trimArchive(q.location(), 7, now), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, TrimArchive, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& info) { return std::string(quorlin::testing::backendName(info.param)); });

// A queue file after a day's requests were archived: their pages are free.
void archiveADay(sqlite::Database& db) {
  db.exec(
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 300) "
      "INSERT INTO tblReportQueue (Sequence, P1, Complete) SELECT x, printf('%.3000c', 'x'), 1 FROM n");
  db.exec("DELETE FROM tblReportQueue WHERE Complete = 1");
}

TEST(GiveBackFreePages, InPlaceOrByOneRebuildWhenSafe) {
  struct Case {
    const char* name;
    bool older;    // made before files gave their pages back (auto_vacuum NONE)
    bool waiting;  // a request still in the queue
    bool rebuilt, heldBack;
  };
  for (const Case c : {Case{"this version's file", false, true, false, false},
                       Case{"an older file, empty", true, false, true, false},
                       Case{"an older file with a request", true, true, false, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    queuedb::createQueueDatabases(dir.path(), false);
    const std::string path = dir.file(std::string(queuedb::kQueueFileName));
    sqlite::Database db(path);
    if (c.older) db.exec("PRAGMA auto_vacuum=NONE; VACUUM");
    archiveADay(db);
    if (c.waiting) db.exec("INSERT INTO tblReportQueue (Sequence, P1) VALUES (1000, 'waits')");
    const auto rowid = [&] {
      auto st = db.prepare("SELECT rowid FROM tblReportQueue WHERE Sequence = 1000");
      return st.step() ? st.int64(0) : -1;
    };
    const std::int64_t before = rowid(), free = db.pragmaValue("freelist_count");
    ASSERT_GT(free, 200);

    const queuedb::FreedPages freed = queuedb::giveBackFreePages(path, queuedb::kQueueRole, queuedb::kQueueTable);
    EXPECT_EQ(freed.rebuilt, c.rebuilt);
    EXPECT_EQ(freed.heldBack, c.heldBack);
    EXPECT_EQ(rowid(), before) << "a queued row keeps its number";
    if (c.heldBack) {
      EXPECT_EQ(freed.pages, 0);
      EXPECT_EQ(db.pragmaValue("freelist_count"), free);
      continue;
    }
    EXPECT_GE(freed.pages, free - 1) << "(a rebuilt file gains a page of pointers)";
    EXPECT_EQ(freed.bytes, freed.pages * db.pragmaValue("page_size"));
    EXPECT_EQ(db.pragmaValue("freelist_count"), 0);
    EXPECT_EQ(db.pragmaValue("auto_vacuum"), 2) << "gives its pages back from now on";
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<std::uintmax_t>(db.pragmaValue("page_count") *
                                                                            db.pragmaValue("page_size")))
        << "the file itself shrank";
  }
}

}  // namespace
