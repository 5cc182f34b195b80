// queuedb/housekeeping.h: keeping the queue's storage from growing for ever:
// the archive trimmed by age ([archive] keep_days), and the free pages of a
// SQLite file given back to the file system once rows have left it.
//
// `quorlin archive` runs both after each archiving; nothing here archives.
// Threads: any thread, each call with connections of its own. Failures:
// throw std::runtime_error (sqlite::DbError, pgsql::PgError), whose text
// says what failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorlin::queuedb {

// Removes from the archive of the queue at `location` (the archive file
// beside a queue file, or tblReportQueueArchive of a PostgreSQL queue's
// database) every request whose TimeStamp, as the queue stores it (local
// time, "YYYY-MM-DD HH:MM:SS"), lies more than `keepDays` days before
// `now`. A row without a TimeStamp in that form stays: its age is unknown.
// Rows go in batches, each its own short transaction, so pages archiving
// meanwhile wait only moments. keepDays 0 removes nothing. Returns how many
// rows were removed.
std::int64_t trimArchive(const std::string& location, int keepDays,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// What giveBackFreePages did.
struct FreedPages {
  std::int64_t pages = 0;  // pages the file no longer holds
  std::int64_t bytes = 0;
  // The file was rebuilt (VACUUM) into one that gives its pages back from
  // now on; done once for a file made before that was the rule.
  bool rebuilt = false;
  // An older file kept its free pages, since a rebuild was not safe now
  // (see below); the pages are used again by new rows all the same.
  bool heldBack = false;
};

// Gives the free pages of the SQLite file `path` back to the file system.
// A file made by this version (auto_vacuum=INCREMENTAL, sqlite::OpenMode::
// Create) frees them in place (incremental_vacuum), which moves pages but
// never renumbers a row, so servers and pages go on meanwhile. An older
// file is rebuilt once with VACUUM, which makes it such a file; VACUUM may
// renumber the rows of a table without an INTEGER PRIMARY KEY, which the
// queue's servers name their claims by, so with `emptyTable` given the
// rebuild is done only while that table has no row, and is otherwise held
// back to a later call. Then the file's write-ahead log is checkpointed so
// the file shrinks at once (unless a reader holds it, when the next
// checkpoint does it). `role` names the file in failures ("queue
// database").
FreedPages giveBackFreePages(const std::string& path, std::string_view role, std::string_view emptyTable = {});

}  // namespace quorlin::queuedb
