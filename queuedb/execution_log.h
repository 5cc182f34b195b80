// queuedb/execution_log.h: the execution log and the servers' heartbeats,
// kept in the queue database beside tblReportQueue.
//
// Every completed request leaves one row in quorlin_execution_log, written
// in the transaction that completes it (by the server, or by the caller that
// withdrew it): which server ran it, when it was queued, claimed, started and
// finished, what its phases cost, and its outcome by kind. Archiving moves
// requests out of tblReportQueue and leaves this log alone, so counts taken
// from it never fall. Every server also keeps one row of quorlin_servers up
// to date (its heartbeat), so the servers of a queue can be listed, idle ones
// too. Both tables are created when a server of this version first opens a
// queue; tblReportQueue and the other tables keep their columns.
//
// Times are seconds since the epoch: those a server measures by its own wall
// clock, the queueing time by the clock that stamped it (the database's on
// PostgreSQL). Threads: every function opens its own connection and may be
// called from any thread. Failures: std::runtime_error (sqlite::DbError,
// pgsql::PgError) with the database's message; a queue that has no such
// table yet reads as empty.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pgsql/pgsql.h"
#include "sqlite/sqlite.h"

namespace quorlin::queuedb {

inline constexpr std::string_view kExecutionLogTable = "quorlin_execution_log";
inline constexpr std::string_view kServersTable = "quorlin_servers";

// How a request ended. The one table of kinds: each kind's name (as stored
// and shown) and what it means. The server decides the kind from the class
// of the error that ended the request (server/queue/outcome.h).
enum class OutcomeKind { Done, Withdrawn, ReportMissing, SqlError, Limit, Disk, BadRequest, Stopped, Failed };
struct OutcomeKindInfo {
  OutcomeKind kind;
  std::string_view name;
  std::string_view meaning;
};
inline constexpr OutcomeKindInfo kOutcomeKinds[] = {
    {OutcomeKind::Done, "done", "the report file was written"},
    {OutcomeKind::Withdrawn, "withdrawn", "its caller withdrew it before it was done"},
    {OutcomeKind::ReportMissing, "report_missing", "the database holds no such report, table or query"},
    {OutcomeKind::SqlError, "sql_error", "the database refused the request's SQL or failed while reading"},
    {OutcomeKind::Limit, "limit", "the request passed one of its [limits]"},
    {OutcomeKind::Disk, "disk", "the report could not be written: the disk is full or the file refused"},
    {OutcomeKind::BadRequest, "bad_request", "the request's fields cannot be produced (its Sequence, format, "
                                             "queries or database)"},
    {OutcomeKind::Stopped, "stopped", "servers stopped twice while producing it; it is not tried again"},
    {OutcomeKind::Failed, "failed", "any other failure of the report engine"},
};
std::string_view outcomeName(OutcomeKind kind);
// The kind named `name`, or nullopt for a name that is none.
std::optional<OutcomeKind> outcomeByName(std::string_view name);

// One row of the execution log.
struct ExecutionRecord {
  std::int64_t sequence = 0;
  std::string reportName, reportFormat, databasePath;
  std::string outcome;  // an outcomeName
  std::optional<std::string> error;
  // The server that ran it (its holder name, host, process id and program
  // folder); empty for a request withdrawn before any server took it.
  std::string serverId, host, folder;
  std::optional<std::int64_t> pid;
  std::optional<double> queuedAt, claimedAt, startedAt, finishedAt;
  // What the engine spent reading rows, laying out pages and writing the
  // file, where it could tell them apart.
  std::optional<double> readSeconds, layoutSeconds, writeSeconds;
  std::optional<std::int64_t> rows, pages, bytes;
  std::int64_t logId = 0;  // as read back: the log's own number, rising
};

// One server's heartbeat as read back.
struct ServerPresence {
  std::string serverId, host, folder;
  std::int64_t pid = 0;
  double startedAt = 0, lastSeen = 0;
  std::optional<std::int64_t> requestInHand;  // the Sequence it works on
  std::optional<double> stoppedAt;            // when it stopped cleanly
  bool alive = false;  // see readServers
};

// A server beats at least this often while it runs, and counts as alive
// while its last beat is younger than kAliveSeconds.
inline constexpr double kBeatSeconds = 10;
inline constexpr double kAliveSeconds = 3 * kBeatSeconds;

// The servers of the queue at `location` (a queue file or a postgresql://
// URI) that are alive or were last seen at most `goneWithinSeconds` ago,
// alive ones first, each kind in the order they started. A server is alive
// while it has not stopped, its last beat is younger than kAliveSeconds, and
// (on this machine) its process still exists. Ages are judged by this
// machine's clock for a queue file and by the database's for PostgreSQL.
// Opens its own connection, read-only; throws as the header says.
std::vector<ServerPresence> readServers(const std::string& location, double goneWithinSeconds = 3600);

// What `quorlin log` asks for: every field that is set must match.
struct LogFilter {
  std::optional<std::string> outcome, report, server;  // server: a part of its id, host or folder
  std::optional<double> since, until;                  // on the finishing time
  int limit = 50;                                      // the newest this many; 0 for all
};
// The rows of the log that match, newest first.
std::vector<ExecutionRecord> readExecutionLog(const std::string& location, const LogFilter& filter);

// The log's totals for /metrics: requests by outcome and format, and for the
// requests done, their render time (started to finished) in buckets.
struct OutcomeTotal {
  std::string outcome, format;
  std::int64_t count = 0;
};
struct RenderTimes {
  std::string format;
  std::vector<std::int64_t> cumulative;  // requests at or below each bound
  std::int64_t count = 0;
  double sum = 0;
};
struct LogTotals {
  std::vector<OutcomeTotal> outcomes;
  std::vector<RenderTimes> renderTimes;
};
LogTotals readLogTotals(const std::string& location, std::span<const double> bounds);

// The storage side, for the queue's backends.

// SQLite: the statements that create both tables when missing.
std::string executionTablesSql();
// PostgreSQL: the same; each statement once.
std::vector<std::string> pgExecutionTablesSql();
// Adds the rows of `record` inside the caller's write transaction on `db`
// (the queue file), its queueing time read from the queue's own note of
// `requestRow` when the record has none. Throws sqlite::DbError.
void insertExecutionRecord(sqlite::Database& db, const ExecutionRecord& record, std::int64_t requestRow);
// The values of `record` as the parameters $first.. of kPgInsertColumns, in
// that order.
inline constexpr const char* kPgLogColumns =
    "Sequence, ReportName, ReportFormat, DatabasePath, Outcome, Error, ServerId, Host, Pid, Folder, ClaimedAt,"
    " StartedAt, FinishedAt, ReadSeconds, LayoutSeconds, WriteSeconds, RowCount, PageCount, ByteCount";
std::vector<pgsql::Param> pgLogParams(const ExecutionRecord& record);
// Writes this server's heartbeat (made when missing).
void sqliteBeat(sqlite::Database& db, const ServerPresence& beat);
void pgBeat(pgsql::Connection& c, const ServerPresence& beat);

}  // namespace quorlin::queuedb
