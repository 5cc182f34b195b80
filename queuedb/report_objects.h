// queuedb/report_objects.h: report files kept in a PostgreSQL queue's
// database, for sites whose servers and gateways share no report folder
// ([output] store=queue).
//
// The server, once it has written a report file, streams it into the
// queue's database as a large object and notes it in a table of its own
// beside tblReportQueue (created when first needed), keyed by the request's
// Sequence: one object per request, the bare report name beside it. The
// object is stored and its note committed before the request is completed,
// so a completed request never points at an object half written; a server
// that dies between the two leaves an object whose request is produced
// again, and the new object replaces it. Objects leave with their requests:
// archiving removes those whose request left the queue, [output]
// keep_hours those older than the server's files may be.
//
// Threads: one connection per thread, as pgsql::Connection. Failures: throw
// pgsql::PgError with the database's (or libpq's) own message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pgsql/pgsql.h"

namespace quorlin::queuedb {

inline constexpr std::string_view kReportObjectsTable = "quorlin_report_objects";

// Streams the file at `path` (the report file just written) into a new
// large object and notes it for request `sequence` under `reportFile`, in
// one transaction, replacing (and removing) an object an earlier start of
// the same request left.
void storeReportObject(pgsql::Connection& c, std::int64_t sequence, const std::string& reportFile,
                       const std::string& path);

// What readReportObject found.
struct StoredReport {
  std::string reportFile;  // the bare report name
  std::int64_t size = 0;
};

// Streams the object of request `sequence` into the open descriptor `fd`
// (from its current offset): nullopt, with nothing written, when the queue
// keeps none for it, or keeps one under a name other than `reportFile`
// (when given), which is then not this request's. A failure of `fd` throws
// std::system_error.
std::optional<StoredReport> readReportObject(pgsql::Connection& c, std::int64_t sequence, int fd,
                                             const std::optional<std::string>& reportFile = std::nullopt);

// Removes the objects whose request is no longer in tblReportQueue
// (archived or deleted). Returns how many went; 0 for a queue that never
// kept one.
std::int64_t removeObjectsOfGoneRequests(pgsql::Connection& c);

// Removes the objects stored more than `keepHours` hours ago (by the
// database server's clock); keepHours 0 removes nothing. Returns how many.
std::int64_t removeOldReportObjects(pgsql::Connection& c, int keepHours);

}  // namespace quorlin::queuedb
