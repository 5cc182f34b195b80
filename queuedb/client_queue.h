// queuedb/client_queue.h: the queue as a caller (the client, Tamsek) sees
// it, whatever stores it: a SQLite queue file beside its archive file, or a
// PostgreSQL database holding both tables.
//
// Every rule of the client (blank checks, retries and their budget, the
// outcome and failure texts, the wait limit) lives above this interface in
// client/; a backend only stores and reads.
//
// Threads: one object per thread. Failures: every method throws a
// std::runtime_error (sqlite::DbError, pgsql::PgError, or a text of its
// own for a counter it cannot advance); a PostgreSQL connection that was
// lost is made again once inside the failing call before it throws. A
// damaged queue file fails as a sqlite::DbError whose damaged() is true and
// whose text names the file.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "queuedb/report_file_record.h"
#include "queuedb/report_objects.h"

namespace quorlin::queuedb {

// What is stored for one request.
struct StoredOutcome {
  bool present = false;   // the row exists
  bool complete = false;  // and the server (or its caller) has completed it
  std::optional<std::string> reportFile, errorMessage;
};

// One request as the status table lists it.
struct ListedRequest {
  std::optional<std::string> databasePath, reportName, reportFile, timeStamp;
  bool complete = false;
  std::optional<std::string> errorMessage;
  std::int64_t sequence = 0;
  std::optional<std::string> reportFormat;
};

// The queue's rows by their state, for status pages and gauges.
struct QueueCounts {
  std::int64_t done = 0, failed = 0;  // completed with a file, completed without one
  std::vector<std::int64_t> waiting;  // the Sequence of every request not yet complete
};

class ClientQueue {
 public:
  virtual ~ClientQueue() = default;

  // Allocates the next request number (allocateSequence's rules).
  virtual std::int32_t allocateSequence() = 0;
  // Inserts the request `sequence` with DatabasePath, ReportName,
  // QueryName, QueryText, ReportFormat and P1..P10 in that order. A repeat
  // after a lost connection whose first try was stored changes nothing.
  virtual void insert(std::int32_t sequence, const std::array<std::string, 15>& values) = 0;
  // The request in the queue, and in the archive (where a request that was
  // archived while its caller waited went).
  virtual StoredOutcome outcome(std::int32_t sequence) = 0;
  virtual StoredOutcome archivedOutcome(std::int32_t sequence) = 0;
  // Completes a waiting request with `why` as its error; false when it was
  // no longer waiting.
  virtual bool withdraw(std::int32_t sequence, const std::string& why, const std::string& timeStamp) = 0;

  // Takes the queue as it is now as seen, before a read of outcome().
  virtual void markSeen() = 0;
  // Sleeps at most `timeout`, ending early once another program has changed
  // the queue since markSeen(). Never throws.
  virtual void waitForChange(std::chrono::milliseconds timeout) = 0;
  // True when every change of the caller's request ends waitForChange (a
  // PostgreSQL LISTEN, kept across reconnections), so a caller may sleep
  // long between reads; false where a wake-up can be missed or does not
  // exist, and the caller must read often. False unless overridden.
  virtual bool wakesOnEveryChange() const { return false; }
  // The call is over and the caller keeps this object for a later call:
  // wake-ups stop until the next markSeen(). False when the object is not
  // fit to be kept (its connection failed); the caller then drops it.
  // Never throws. True unless overridden.
  virtual bool idle() { return true; }

  // Checks that the queue's storage is whole, for the calls that read or
  // move the queue as a whole: a queue file's quick check
  // (sqlite::Database::checkIntact), which throws the damaged() DbError; a
  // PostgreSQL database looks after its own. Nothing unless overridden.
  virtual void checkIntact() {}
  // The number of requests not yet complete.
  virtual std::int64_t waitingCount() = 0;
  // The `count` requests with the highest Sequence, highest first.
  virtual std::vector<ListedRequest> newest(int count) = 0;
  // The requests of the queue whose Sequence is one of `sequences` (at
  // most a few hundred), highest first; those not in the queue (archived,
  // or never there) are left out.
  virtual std::vector<ListedRequest> listed(const std::vector<std::int64_t>& sequences) = 0;
  // The server's note for the report name `reportFile`: which request the
  // file now under that name was written for, and what it was then
  // (report_file_record.h). nullopt when no server of this version has
  // completed a request with that name.
  virtual std::optional<RecordedFile> recordedFile(const std::string& reportFile) = 0;
  // The completed rows counted by outcome, and the waiting ones.
  virtual QueueCounts counts() = 0;
  // Moves every completed request into the archive table, in batches of a
  // thousand, each under a short hold of the queue; a row is never copied
  // twice, and only the rows copied leave the queue. Adds to `moved` the
  // rows of each batch as it commits, so a failure part way has counted
  // those that left.
  // A PostgreSQL queue also removes the report files it kept
  // (report_objects.h) of every request no longer in the queue.
  virtual void archiveCompleted(std::int64_t& moved) = 0;
  // Streams the report file the queue's database keeps for request
  // `sequence` (report_objects.h) into `fd`: nullopt, with nothing written,
  // when it keeps none, or one under another name than `reportFile` (when
  // given). A queue that keeps no files (a SQLite file) keeps none.
  virtual std::optional<StoredReport> fetchStoredReport(std::int32_t sequence, int fd,
                                                        const std::optional<std::string>& reportFile) {
    (void)sequence, (void)fd, (void)reportFile;
    return std::nullopt;
  }
};

// Opens the queue at `location`: a SQLite file (never created) or a
// postgresql:// URI. `wakeUps` false makes waitForChange a plain sleep.
std::unique_ptr<ClientQueue> openClientQueue(const std::string& location, bool wakeUps = true);

}  // namespace quorlin::queuedb
