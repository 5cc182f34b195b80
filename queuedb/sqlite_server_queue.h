// queuedb/sqlite_server_queue.h: the server's queue (server_queue.h) on a
// SQLite queue file.
#pragma once

#include <string>

#include "queuedb/commit_watch.h"
#include "queuedb/server_queue.h"
#include "sqlite/sqlite.h"

namespace quorlin::queuedb {

// SQL that creates the claims table when it is missing: RequestRow is the
// rowid of the tblReportQueue row, Sequence its request number, Holder the
// server, LeaseUntil the end of the lease in seconds since the epoch.
std::string claimsTableSql();

class SqliteServerQueue : public ServerQueue {
 public:
  // Opens the queue file at `path` (never creating it) and creates the
  // starts and claims tables when missing. Throws sqlite::DbError.
  SqliteServerQueue(const std::string& path, std::string holder, int leaseSeconds, bool wakeUps);
  ~SqliteServerQueue() override;

  std::vector<std::int64_t> waitingRows() override;
  std::optional<ClaimedRequest> claim(std::int64_t row, const Namer& name) override;
  bool renew(std::int64_t row) override;
  bool complete(const Completion& completion) override;
  void abandon(std::int64_t row) override;
  void completeAll(std::vector<Completion>& pending) override;
  std::vector<std::string> claimedOutputFiles() override;
  void submitTestRequest(const std::string& databasePath, const std::string& reportName,
                         const std::string& queryName, const std::string& queryText,
                         const std::string& format) override;
  void waitForChange(std::chrono::milliseconds timeout) override;
  const std::string& holder() const override { return holder_; }

 private:
  // Inside a transaction of the caller's.
  bool holds(std::int64_t row);
  void forgetClaim(std::int64_t row);

  sqlite::Database db_;
  std::string holder_;
  int leaseSeconds_;
  CommitWatch watch_;
};

// SQL that creates, when missing, the table of the times requests were
// queued and the triggers that keep it: every insert into tblReportQueue
// (whoever makes it) records the time, a completion or a delete forgets it.
std::string queuedTimesSql();

QueueStatus readSqliteQueueStatus(const std::string& path);

}  // namespace quorlin::queuedb
