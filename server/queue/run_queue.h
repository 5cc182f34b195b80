// server/queue/run_queue.h: the polling loop and its module-wide values.
//
// RunQueue runs on the user-interface thread inside the Start handler and
// returns when the run ends: once QueueRunning was cleared, or at the first
// failure, shown as "ERROR: " + description. A PostgreSQL queue that
// cannot be reached ends no run: the loop keeps its engine and tries the
// queue again after a growing pause (queue_outage.h), and a Stop ends the
// pause. Clearing QueueRunning (Stop,
// Exit, a signal) takes effect at the loop's next turn to the window system,
// and those turns come every few tens of milliseconds inside a report too:
// the report under way is abandoned, its partial output removed and its row
// left waiting for the next run. Several servers may share one queue: each
// claims a request before producing it (queuedb/server_queue.h) and renews
// the claim at its turns inside the report, so no request is produced
// twice, and the requests of a server that died pass to the others when
// their leases end ([queue] lease_seconds). A request whose production was
// started twice without an end (a server crashed, was killed or lost its
// lease on it) is completed with kStoppedOnIt instead of a third start. The
// run's start and stop, every completed or abandoned request and every loss
// and return of the queue are logged, one line each (server/log/log.h), and
// told to systemd (server/health/health.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "queuedb/server_queue.h"
#include "server/queue/access.h"
#include "server/settings/settings.h"

namespace quorlin::queue {

// -1 while the loop is to go on, 0 otherwise. Cleared by Stop and by closing
// the main window; set by the loop once the queue database is open, and
// while it waits to try a queue out of reach again.
extern std::int16_t QueueRunning;
// "" or the three-letter format code of a test request the console asked for.
extern std::string PendingTestFormat;

// A request this server completed, as the console shows it.
struct CompletedRequest {
  std::int32_t sequence = 0;
  std::string request;                    // describeRequest's text
  std::optional<std::string> reportFile;  // the file's name, when it succeeded
  std::string error;                      // the error text, when it failed
};

// Where the loop tells what it does: its status texts (the console's
// lblStatus) and what it already knows of the queue, given away for free.
// Called on the loop's thread. Every method but setStatus does nothing
// unless overridden.
class StatusLine {
 public:
  virtual ~StatusLine() = default;
  virtual void setStatus(const std::string& text) = 0;
  // After each completed request: the failed request's log line (see
  // describeFailure), or "" when the request succeeded.
  virtual void setLastFailure(const std::string& description);
  // After each completed request, whatever its outcome.
  virtual void requestCompleted(const CompletedRequest& request);
  // The requests not yet complete that this server saw at the start of its
  // pass (those another server holds a claim on left out), less those the
  // pass has handled since: told at each pass and after each request.
  virtual void setWaiting(std::size_t count);
  // The test request of PendingTestFormat was queued as `sequence`, or could
  // not be (nullopt, with the database's message in `error`).
  virtual void testRequestSubmitted(std::optional<std::int32_t> sequence, const std::string& error);
};

// The loop's turns to the window system, and its pause between passes.
class Yield {
 public:
  virtual ~Yield() = default;
  // Lets the window system handle every pending event.
  virtual void yield() = 0;
  // The pause after each pass; nothing is handled meanwhile. `wait` sleeps
  // at most its argument and ends early when the queue changes; the
  // default calls wait(ms).
  virtual void sleep(std::chrono::milliseconds ms, const std::function<void(std::chrono::milliseconds)>& wait);
  // The pause before the next try of a queue out of reach
  // (queue_outage.h). `wait` sleeps at most its argument in short steps on
  // the env/env.h clock, with a yield after each, and ends at a stop; the
  // default calls wait(ms).
  virtual void retryPause(std::chrono::milliseconds ms,
                          const std::function<void(std::chrono::milliseconds)>& wait);
};

// A completion the queue database refused (locked, full disk, gone): kept
// until a later run writes it, so a report already made is not made again.
using PendingCompletion = queuedb::Completion;

// The error of a request the server stopped on twice.
inline constexpr const char* kStoppedOnIt =
    "The server stopped twice while producing this report; it is not tried again.";

// What one run needs from the server around it.
struct QueueContext {
  std::string programFolder;               // holds Reportqueue.mdb, Reportqueuearchive.mdb, quorlin.conf
  settings::ServerSettings* settings = nullptr;  // read anew where each value is used
  AccessFactory startAccess;               // creates the report engine's application
  StatusLine* status = nullptr;
  Yield* yield = nullptr;
  // Written first by the next run; the caller keeps the context across runs.
  std::vector<PendingCompletion> pendingCompletions;
  // This server among the servers of its queue: its claims carry the name.
  // Kept across runs, so a later run still holds what an earlier one claimed.
  std::string serverId = queuedb::newServerId();
};

enum class RunEnd {
  Stopped,  // QueueRunning was cleared
  Failed,   // a failure ended the run; its "ERROR: " text is in the status line
};

// One run of the loop. Never throws. At its start it writes the pending
// completions and removes the temporary files a killed run left in the
// report directory.
RunEnd RunQueue(QueueContext& ctx);

// "Request 17 (report 'rptSales', database '/srv/sales.db')", a database
// URI shown without its password: how a request is named in the log and the
// console.
std::string describeRequest(std::int32_t sequence, const std::string& reportName, const std::string& databasePath);

// describeRequest + ": " + error: the line by which a failed request is
// logged and shown.
std::string describeFailure(std::int32_t sequence, const std::string& reportName,
                            const std::string& databasePath, const std::string& error);

// Inserts the test request for rptTest of the archive database with format
// PendingTestFormat into the server's queue, then clears PendingTestFormat.
// Drops the request silently on any failure.
void SubmitTestRequest(const std::string& programFolder);

}  // namespace quorlin::queue
