// queuedb/server_queue.h: the queue as a server sees it, whatever stores it.
//
// Several servers may work on one queue. A server claims a waiting request
// before producing it, in one write transaction that also records the start
// (request_starts.h), and holds the claim under a lease that it renews while
// it works. Only the holder of a claim may complete the request, so no
// request is produced twice; a server that dies loses its claims when their
// leases end, and another server takes the requests over (an expired claim
// counts as one start). The claims live in a table of their own beside
// tblReportQueue, created when first needed, so tblReportQueue keeps its
// fields and existing queue files work unchanged.
//
// No backend judges a lease by the hosts' wall clocks, which may disagree:
// PostgreSQL by the database server's clock (now()), a SQLite file by each
// server's own monotonic clock (sqlite_server_queue.h).
//
// Every rule of the loop (order, naming, outcome texts, the starts limit)
// lives above this interface in server/queue; a backend only stores.
//
// Threads: one object per thread. Failures: every method throws a
// std::runtime_error (sqlite::DbError, pgsql::PgError) with the database's
// own message, unless it says otherwise.
#pragma once

#include <chrono>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "queuedb/execution_log.h"
#include "queuedb/report_file_record.h"

namespace quorlin::queuedb {

inline constexpr std::string_view kClaimsTable = "quorlin_request_claims";

// How a request's Sequence was stored.
enum class SequenceKind { Integer, Null, Other };

// A request the server holds a claim on, with the fields the loop reads.
struct ClaimedRequest {
  std::int64_t row = 0;  // the row's identity in tblReportQueue
  SequenceKind sequenceKind = SequenceKind::Integer;
  std::int64_t sequence = 0;  // when sequenceKind is Integer
  std::optional<std::string> DatabasePath, ReportName, QueryName, QueryText, ReportFormat;
  std::array<std::optional<std::string>, 10> P;  // the page's values P1 .. P10
  // Starts recorded for this request before this claim, each one a server
  // that stopped (or lost its lease) while producing it.
  int earlierStarts = 0;
};

// The outcome a server writes into a request's row.
struct Completion {
  std::int64_t row = 0;
  std::int32_t sequence = 0;
  std::optional<std::string> reportFile, errorMessage;
  std::string timeStamp;  // when the request was completed
  // The identity of reportFile as the server wrote it; none when it could
  // not be read, which takes away any earlier request's note for the name.
  std::optional<FileIdentity> file = std::nullopt;
  // The request's row of the execution log, written in the same
  // transaction when this completion completes the row; none writes none.
  std::optional<ExecutionRecord> log = std::nullopt;
};

// One claim as `quorlin status` shows it.
struct ClaimInfo {
  std::string holder;
  std::int64_t sequence = 0;
  std::string outputFile;
  std::string claimedAt;     // local time, as TimeStamp
  double leaseLeftSeconds = 0;  // below 0 once the lease has lapsed
};

class ServerQueue {
 public:
  // Gives the output file name of a request while it is being claimed, so
  // other servers know which temporary files are in use; "" for none. May
  // throw: the claim is then not taken and the exception passes on.
  using Namer = std::function<std::string(const ClaimedRequest&)>;

  virtual ~ServerQueue() = default;

  // The rows waiting (Complete False) that no other server holds a live
  // claim on (see holderIsGone), in the order they were queued.
  virtual std::vector<std::int64_t> waitingRows() = 0;

  // Claims `row` for this server and records a start: nullopt when the row
  // is no longer waiting or another server's claim on it is live. A claim
  // of this server left by an earlier run is taken again.
  virtual std::optional<ClaimedRequest> claim(std::int64_t row, const Namer& name) = 0;

  // Extends the lease of this server's claim on `row`; false when the claim
  // is no longer this server's (its lease lapsed and another took it) or
  // the request is no longer waiting (its caller withdrew or cancelled it):
  // either way the server's work on it is for nothing.
  virtual bool renew(std::int64_t row) = 0;

  // Completes the row while this server holds its claim (a row its caller
  // withdrew keeps the withdrawal), notes a report file's identity under
  // its name (report_file_record.h; withdrawn or not, the file under the
  // name is now this request's), and forgets the claim and the starts, in
  // one transaction. False, with nothing written, when the claim was lost
  // to another server.
  virtual bool complete(const Completion& completion) = 0;

  // Keeps the report file at `path`, made for request `sequence` under the
  // name `reportFile`, in the queue's database (report_objects.h), before
  // the request's completion is written. Only a PostgreSQL queue keeps
  // files: the others throw std::runtime_error.
  virtual void storeReport(std::int32_t sequence, const std::string& reportFile, const std::string& path) {
    (void)sequence, (void)reportFile, (void)path;
    throw std::runtime_error("only a PostgreSQL queue keeps report files");
  }
  // Removes the report files kept in the queue's database more than
  // `keepHours` ago ([output] keep_hours; 0 none); how many went. None for
  // a queue that keeps no files.
  virtual std::int64_t removeStoredReports(int keepHours) {
    (void)keepHours;
    return 0;
  }

  // Gives the claim back and takes back its start: the server abandoned the
  // request on purpose (a stop) and it waits as if never started.
  virtual void abandon(std::int64_t row) = 0;

  // Writes completions an earlier run could not write, all or none; those
  // whose claim was lost meanwhile are dropped. Clears `pending` on success.
  virtual void completeAll(std::vector<Completion>& pending) = 0;

  // The output file names of every live claim (see holderIsGone), this
  // server's included.
  virtual std::vector<std::string> claimedOutputFiles() = 0;

  // Allocates a request number and inserts the built-in test request for
  // `reportName` of `databasePath` (query `queryName` set to `queryText`);
  // returns its number, so the console can show the request's outcome.
  virtual std::int32_t submitTestRequest(const std::string& databasePath, const std::string& reportName,
                                 const std::string& queryName, const std::string& queryText,
                                 const std::string& format) = 0;

  // Sleeps at most `timeout`, ending early when another program may have
  // changed the queue. Never throws; with wake-ups off it sleeps the whole
  // timeout.
  virtual void waitForChange(std::chrono::milliseconds timeout) = 0;

  // What this server's claims are known by: host, process and a random part.
  virtual const std::string& holder() const = 0;

  // Writes this server's heartbeat (execution_log.h): `presence`'s id,
  // host, process, folder, start and request in hand, with the time of the
  // write as its last sighting and, when stoppedAt is set, the time of the
  // write as its stop. Throws as every method does.
  virtual void beat(const ServerPresence& presence) = 0;
};

// A name for this process among the servers of a queue:
// "host:pid:pidnamespace.random".
std::string newServerId();

// True when `holder` names a process of this machine (and pid namespace)
// that no longer exists: its claims have lapsed whatever their leases say,
// so a server restarted after a crash resumes at once. False for holders
// elsewhere, whose leases alone tell.
bool holderIsGone(const std::string& holder);

// Opens the queue at `location`: a SQLite file (never created) or a
// postgresql:// URI. `leaseSeconds` is how long a claim lasts unless
// renewed; `wakeUps` false makes waitForChange a plain sleep. A PostgreSQL
// queue is connected to once, without the patience later calls have for a
// restart under way: the server's loop paces its own tries.
std::unique_ptr<ServerQueue> openServerQueue(const std::string& location, const std::string& holder,
                                             int leaseSeconds, bool wakeUps);

// What `quorlin status` shows of a queue.
struct QueueStatus {
  std::int64_t waiting = 0;  // requests not yet complete
  // Seconds since the oldest waiting request was queued; unknown for
  // requests queued before the queue kept the time (a SQLite queue file
  // keeps it from the first start of a server that claims).
  std::optional<double> oldestWaitingSeconds;
  std::vector<ClaimInfo> claims;  // live or lapsed, in queue order
  // The oldest kWaitingListed waiting requests, oldest first.
  struct Waiting {
    std::int64_t sequence = 0;
    std::string reportName, databasePath;
    std::optional<double> ageSeconds;  // unknown as oldestWaitingSeconds may be
  };
  static constexpr int kWaitingListed = 50;
  std::vector<Waiting> waitingList;
};

// Reads the status of the queue at `location` (a file or a URI) without
// changing it; a queue file is checked whole first (a damaged one throws
// the damaged() sqlite::DbError).
QueueStatus readQueueStatus(const std::string& location);

}  // namespace quorlin::queuedb
