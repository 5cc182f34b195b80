// queuedb/request_starts.h: how often the server started each waiting
// request, so that a request that brings the server down is not tried for
// ever.
//
// The server records a start in the queue database, durably, in the
// transaction that claims a request (server_queue.h), and forgets it in the
// transaction that completes the row. A record that survives means the server stopped while producing the
// request (a crash, a kill). The records live in a table of the server's own
// beside tblReportQueue, created when first needed, so tblReportQueue keeps
// its fields and existing queue files work unchanged.
//
// Threads: one object per connection, used from that connection's thread.
// Failures: every method throws sqlite::DbError with SQLite's message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sqlite/sqlite.h"

namespace quorlin::queuedb {

inline constexpr std::string_view kStartsTable = "quorlin_request_starts";

// Starts without a completion after which a request is completed with an
// error instead of being produced again.
inline constexpr int kMaxStarts = 2;

// SQL that creates the starts table when it is missing: RequestRow is the
// rowid of the tblReportQueue row, Sequence its request number (so a row
// that another program replaced is not mistaken for the old one), Starts
// the count.
std::string startsTableSql();

class RequestStarts {
 public:
  // Creates the starts table in `db` when it is missing (a write, which
  // joins a transaction the caller has open). `db` must outlive this object.
  explicit RequestStarts(sqlite::Database& db);

  // The starts recorded for the request in `row` with `sequence`; 0 when
  // none, or when the record belongs to another request.
  int count(std::int64_t row, std::int64_t sequence);
  // Records one more start. Runs inside the caller's transaction (the
  // claim's), or alone in a transaction of its own.
  void recordStart(std::int64_t row, std::int64_t sequence);
  // Takes back the last start of a request that was abandoned on purpose
  // (a stop). Runs inside the caller's transaction, or alone.
  void undoStart(std::int64_t row);
  // Forgets the request's starts. Runs inside the caller's transaction, the
  // one that completes the row.
  void forget(std::int64_t row);

 private:
  sqlite::Database& db_;
};

}  // namespace quorlin::queuedb
