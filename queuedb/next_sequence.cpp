#include "queuedb/next_sequence.h"

#include <limits>
#include <stdexcept>

#include <sqlite3.h>

#include "pgsql/pgsql.h"
#include "queuedb/client_queue.h"
#include "queuedb/unsynced_commit.h"

namespace quorlin::queuedb {

std::int32_t allocateSequence(sqlite::Database& db) {
  // Read and increment under one write lock: two allocators can never both
  // read the same value, and a waiting one blocks under the busy timeout.
  // The insert that follows syncs this commit too.
  UnsyncedCommit unsynced(db);
  sqlite::WriteTransaction tx(db);
  auto read = db.prepare("SELECT rowid, NextCounter FROM tblReportQueue_ID ORDER BY rowid LIMIT 1");
  if (!read.step()) throw std::runtime_error("The counter table tblReportQueue_ID has no row.");
  const std::int64_t rowid = read.int64(0);
  if (read.type(1) == SQLITE_NULL) throw std::runtime_error("Invalid use of Null: NextCounter is Null.");
  if (read.type(1) != SQLITE_INTEGER)
    throw std::runtime_error("Type mismatch: NextCounter holds '" + read.text(1) + "', not a number.");
  const std::int64_t n = read.int64(1);
  if (n < std::numeric_limits<std::int32_t>::min() || n >= std::numeric_limits<std::int32_t>::max())
    throw std::runtime_error("Overflow: NextCounter " + std::to_string(n) +
                             " cannot be advanced.");
  auto write = db.prepare("UPDATE tblReportQueue_ID SET NextCounter = ?1 WHERE rowid = ?2");
  write.bind(1, n + 1).bind(2, rowid);
  write.step();
  tx.commit();
  return static_cast<std::int32_t>(n);
}

std::int32_t NextSequence(const std::string& queuePath, const std::function<void()>& pause) {
  std::unique_ptr<ClientQueue> queue;
  return NextSequence(queuePath, pause, queue, false);
}

std::int32_t NextSequence(const std::string& queuePath, const std::function<void()>& pause,
                          std::unique_ptr<ClientQueue>& queue, bool wakeUps) {
  // Five repeats in all; each repeat opens afresh, since the failed step may
  // have been the open itself.
  for (int attempt = 0;; ++attempt) {
    try {
      if (!queue) queue = openClientQueue(queuePath, wakeUps);
      return queue->allocateSequence();
    } catch (const pgsql::PgError& e) {
      // A PostgreSQL queue has already spent its reconnection time on a
      // lost or unreachable server: repeating that would hold the page for
      // six times as long.
      queue.reset();
      if (e.connectionLost() || attempt + 1 >= 6) return -1;
      if (pause) pause();
    } catch (const sqlite::DbError& e) {
      queue.reset();
      if (e.damaged()) throw;
      if (attempt + 1 >= 6) return -1;
      if (pause) pause();
    } catch (const std::exception&) {
      queue.reset();
      if (attempt + 1 >= 6) return -1;
      if (pause) pause();
    }
  }
}

}  // namespace quorlin::queuedb
