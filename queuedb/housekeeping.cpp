#include "queuedb/housekeeping.h"

#include <algorithm>
#include <ctime>

#include "pgsql/pgsql.h"
#include "queuedb/queue_request.h"
#include "sqlite/sqlite.h"

namespace quorlin::queuedb {
namespace {

// Rows removed per transaction: a page's archiving waits for at most one.
constexpr int kTrimBatch = 5000;

// The TimeStamp text of the moment keepDays before now, in the form the
// queue stores (local time), which orders as text.
std::string cutoffStamp(int keepDays, std::chrono::system_clock::time_point now) {
  // Past a century nothing is that old; the clock's range ends not far beyond.
  keepDays = std::min(keepDays, 36500);
  const std::time_t t = std::chrono::system_clock::to_time_t(now - std::chrono::hours(24) * keepDays);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

std::int64_t trimSqliteArchive(const std::string& queuePath, const std::string& cutoff) {
  sqlite::Database archive(archivePathFor(queuePath), sqlite::OpenMode::ReadWrite,
                           sqlite::Database::kDefaultBusyTimeoutMs, kArchiveRole);
  auto remove = archive.prepare(
      "DELETE FROM tblReportQueueArchive WHERE rowid IN (SELECT rowid FROM tblReportQueueArchive"
      " WHERE TimeStamp GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*' AND TimeStamp < ?1 LIMIT ?2)");
  remove.bind(1, cutoff).bind(2, kTrimBatch);
  std::int64_t removed = 0;
  for (;;) {
    sqlite::WriteTransaction tx(archive);
    remove.reset();
    remove.step();
    const std::int64_t batch = archive.changes();
    tx.commit();
    removed += batch;
    if (batch < kTrimBatch) return removed;
  }
}

std::int64_t trimPgArchive(const std::string& uri, const std::string& cutoff) {
  pgsql::Connection c(uri);
  std::int64_t removed = 0;
  for (;;) {
    const long long batch =
        c.execParams("DELETE FROM tblReportQueueArchive WHERE ctid IN (SELECT ctid FROM tblReportQueueArchive"
                     " WHERE TimeStamp ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}' AND TimeStamp COLLATE \"C\" < $1 LIMIT " +
                         std::to_string(kTrimBatch) + ")",
                     {cutoff})
            .affected();
    removed += batch;
    if (batch < kTrimBatch) return removed;
  }
}

}  // namespace

std::int64_t trimArchive(const std::string& location, int keepDays, std::chrono::system_clock::time_point now) {
  if (keepDays <= 0) return 0;
  const std::string cutoff = cutoffStamp(keepDays, now);
  return pgsql::isUri(location) ? trimPgArchive(location, cutoff) : trimSqliteArchive(location, cutoff);
}

FreedPages giveBackFreePages(const std::string& path, std::string_view role, std::string_view emptyTable) {
  sqlite::Database db(path, sqlite::OpenMode::ReadWrite, sqlite::Database::kDefaultBusyTimeoutMs, role);
  FreedPages freed;
  const std::int64_t pageSize = db.pragmaValue("page_size");
  const std::int64_t before = db.pragmaValue("page_count");
  if (db.pragmaValue("freelist_count") == 0) return freed;
  constexpr std::int64_t kIncremental = 2;  // PRAGMA auto_vacuum's answer for INCREMENTAL
  if (db.pragmaValue("auto_vacuum") == kIncremental) {
    db.exec("PRAGMA incremental_vacuum");
  } else {
    if (!emptyTable.empty()) {
      auto any = db.prepare("SELECT 1 FROM " + sqlite::quoteIdentifier(emptyTable) + " LIMIT 1");
      if (any.step()) {
        freed.heldBack = true;
        return freed;
      }
    }
    db.exec("PRAGMA auto_vacuum=INCREMENTAL");
    db.exec("VACUUM");
    freed.rebuilt = true;
  }
  freed.pages = before - db.pragmaValue("page_count");
  freed.bytes = freed.pages * pageSize;
  // Busy (a reader holds the log) is an answer, not a failure: the next
  // checkpoint shrinks the file.
  db.prepare("PRAGMA wal_checkpoint(TRUNCATE)").step();
  return freed;
}

}  // namespace quorlin::queuedb
