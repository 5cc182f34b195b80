// queuedb/commit_watch.h: waking up when another program commits to a
// SQLite queue file, instead of sleeping a whole poll.
//
// The watch asks inotify for writes to the database file and its -wal
// file. A write is not yet a commit: the WAL is written before the commit
// becomes visible, so after each event the watch re-checks the
// connection's PRAGMA data_version (which moves only for other
// connections' commits) for a short while. Whatever the watch misses, the
// caller's own timeout still ends the wait: a lost notification costs one
// poll, never a request.
//
// Threads: one object per connection, on that connection's thread.
// Failures: never throws; without inotify every wait is a plain sleep.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "sqlite/sqlite.h"

namespace quorlin::queuedb {

class CommitWatch {
 public:
  // Watches the file of `db`, which must outlive this object. With
  // `enabled` false, wait() sleeps its whole timeout, as a plain poll.
  explicit CommitWatch(sqlite::Database& db, bool enabled = true);
  CommitWatch(const CommitWatch&) = delete;
  CommitWatch& operator=(const CommitWatch&) = delete;
  ~CommitWatch();

  // Takes the database as it is now as seen; call it before reading, so a
  // commit after the read is one wait() reports.
  void markSeen();
  // Sleeps at most `timeout`; ends early, returning true, once another
  // connection has committed since the last markSeen().
  bool wait(std::chrono::milliseconds timeout);

 private:
  std::int64_t dataVersion();
  bool changed() { return dataVersion() != seen_; }
  void watchFiles();

  sqlite::Database& db_;
  bool enabled_;
  int fd_ = -1;  // inotify, -1 without
  std::int64_t seen_ = 0;
  std::optional<sqlite::Statement> dataVersion_;
};

// Whether the client's waits use wake-ups: on, unless the environment
// variable QUORLIN_WAKE_UPS is "off" (for the benchmark's comparison).
bool clientWakeUps();

}  // namespace quorlin::queuedb
