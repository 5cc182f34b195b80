// queuedb/sqlite_client_queue.h: the caller's queue (client_queue.h) on a
// SQLite queue file, with its archive in the file archivePathFor names.
#pragma once

#include <optional>
#include <string>

#include "queuedb/client_queue.h"
#include "queuedb/commit_watch.h"
#include "sqlite/sqlite.h"

namespace quorlin::queuedb {

class SqliteClientQueue : public ClientQueue {
 public:
  // Opens the queue file (never creating it). Throws sqlite::DbError.
  SqliteClientQueue(const std::string& path, bool wakeUps);
  ~SqliteClientQueue() override;

  std::int32_t allocateSequence() override;
  void insert(std::int32_t sequence, const std::array<std::string, 15>& values) override;
  StoredOutcome outcome(std::int32_t sequence) override;
  StoredOutcome archivedOutcome(std::int32_t sequence) override;
  bool withdraw(std::int32_t sequence, const std::string& why, const std::string& timeStamp) override;
  void markSeen() override;
  void waitForChange(std::chrono::milliseconds timeout) override;
  void checkIntact() override { db_.checkIntact(); }
  std::int64_t waitingCount() override;
  std::vector<ListedRequest> newest(int count) override;
  std::vector<ListedRequest> listed(const std::vector<std::int64_t>& sequences) override;
  std::optional<RecordedFile> recordedFile(const std::string& reportFile) override;
  QueueCounts counts() override;
  void archiveCompleted(std::int64_t& moved) override;

 private:
  // Adds the execution log's row of a withdrawal, inside withdraw's
  // transaction, when the queue keeps the log.
  void logWithdrawal(std::int32_t sequence, const std::string& why);
  std::string path_;
  sqlite::Database db_;
  CommitWatch watch_;
  std::optional<sqlite::Statement> outcome_;  // prepared once for the wait's many reads
};

}  // namespace quorlin::queuedb
