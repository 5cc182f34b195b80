// queuedb/unsynced_commit.h: a SQLite queue commit that waits for no sync.
//
// The queue file runs with synchronous=FULL, so every commit waits for its
// WAL write to reach the disk, and those syncs, one writer at a time, bound
// how many requests a queue file serves a second. Two commits of a request
// need not wait: the allocation of its number, and a server's claim (and a
// lease's renewal). Each is followed, before anybody is told anything, by a
// commit that does sync (the caller's insert, the server's completion), and
// a sync of the WAL file makes every frame written before it durable, so
// whatever those two wrote is on the disk by then. A power loss in between
// loses only a number nobody was given yet, or a claim of work under way
// (the request then waits again, as after any stop).
//
// Threads: on the connection's thread. Failures: the constructor throws
// sqlite::DbError; the destructor never throws.
#pragma once

#include "sqlite/sqlite.h"

namespace quorlin::queuedb {

// Declared before the transaction's WriteTransaction, so that the sync
// setting is changed outside it and FULL is back once it has ended.
class UnsyncedCommit {
 public:
  explicit UnsyncedCommit(sqlite::Database& db) : db_(db) { db_.exec("PRAGMA synchronous=NORMAL"); }
  UnsyncedCommit(const UnsyncedCommit&) = delete;
  UnsyncedCommit& operator=(const UnsyncedCommit&) = delete;
  ~UnsyncedCommit() {
    try {
      db_.exec("PRAGMA synchronous=FULL");
    } catch (...) {
      // Setting a connection's flag does no I/O and takes no lock: it
      // fails only for a connection already unusable.
    }
  }

 private:
  sqlite::Database& db_;
};

}  // namespace quorlin::queuedb
