// client/ctamsek.h: CTamsek, the queue client that web pages use.
//
// A page queues a report request with MakeReport and blocks until the queue
// server has produced the file; GetQueueSize, WriteQueueHTML and ArchiveQueue
// count, list and archive the requests. A QueuePath names a queue file
// (Reportqueue.mdb, its archive beside it) or a PostgreSQL queue by a
// postgresql:// URI (the archive table in the same database); the rules,
// results and messages are the same for both. Every call opens its own
// connections to a queue file and closes them before it returns. The
// connection to a PostgreSQL queue is kept by the object for its next call
// to the same queue (a new connection costs the database a new process and
// a few milliseconds), idle and without LISTEN in between, and is closed
// with the object; one object may serve any number of calls, one at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/variant.h"

namespace quorlin::queuedb {
class ClientQueue;
struct ListedRequest;
}

namespace quorlin::client {

namespace detail {
class Call;
}

// MakeReport's failure texts, exactly as pages compare them.
inline constexpr const char* kReportErrorPrefix = "Report Error: ";
inline constexpr const char* kBlankParameter =
    "Report Error: A parameter was left blank in the ASP page!";
inline constexpr const char* kNoSequence =
    "Report Error: Could not add record to queue due to problems creating a unique sequence "
    "number.";
inline constexpr const char* kTooManyUsers =
    "Report Error: Too many simultaneous users.  Please try your report again.";
inline constexpr const char* kQueueEmpty = "Queue is empty";

// What became of a request, so that a page (and the gateway) can tell "the
// queue is down" from "the report failed".
enum class OutcomeKind {
  Done,       // the server produced the file
  Failed,     // the report failed, or the request was refused before it was queued
  Withdrawn,  // its caller's wait limit ran out and it was withdrawn (the server skips it)
  // The queue could not be reached or read (down, too busy, damaged): the
  // call gave up, and a request queued before it stays queued, its outcome
  // still to come.
  QueueUnavailable,
};

struct Outcome {
  OutcomeKind Kind = OutcomeKind::Failed;
  // Done: the produced file's bare name; every other kind: the text
  // beginning with "Report Error: " that MakeReport returns.
  std::string Text;
};

// The name of a kind as the gateway and the bindings spell it: "done",
// "failed", "withdrawn", "queue unavailable".
const char* outcomeKindName(OutcomeKind kind);

// The texts a request withdrawn by its caller's wait limit, or cancelled by
// its caller, is completed with, and whether a stored error message is one
// of them: the queue keeps no other mark of a withdrawal.
std::string withdrawalText(std::int32_t Sequence, std::chrono::milliseconds Waited);
std::string cancelText(std::int32_t Sequence);
bool isWithdrawal(const std::string& ErrorMessage);

// One look at request Sequence over an open queue, without repeats: nullopt
// while it waits, else its outcome (Done, Failed or Withdrawn), read from
// the archive when it has left the queue. For a caller that keeps its own
// connection (the gateway's watcher). Throws what the queue throws, and
// std::runtime_error when neither the queue nor its archive holds it.
std::optional<Outcome> lookUpOutcome(queuedb::ClientQueue& Queue, std::int32_t Sequence);

// Withdraws request Sequence over an open queue if it still waits, as a
// caller that gave up after Waited; else reads the outcome the server gave
// it first. Throws as lookUpOutcome.
Outcome withdrawOutcome(queuedb::ClientQueue& Queue, std::int32_t Sequence, std::chrono::milliseconds Waited);
// The same for a caller that cancels the request (cancelText).
Outcome cancelOutcome(queuedb::ClientQueue& Queue, std::int32_t Sequence);

class CTamsek {
 public:
  // Called when a method has done its work (the host's SetComplete). Optional:
  // with no callback nothing is told. It must not throw.
  using SetComplete = std::function<void()>;

  explicit CTamsek(SetComplete setComplete = {});
  CTamsek(CTamsek&&) noexcept;
  CTamsek& operator=(CTamsek&&) noexcept;
  ~CTamsek();

  // P1 .. P10 when a page leaves them out: the empty text each.
  static std::array<Variant, 10> omittedParameters();

  // Queues one request in the queue database at QueuePath and waits until
  // the server has completed it: without WaitLimit for ever, with it at
  // most that long from the call's start. A request archived meanwhile is
  // read from the archive. Returns the bare name of the produced file, or a
  // text beginning with "Report Error: ": the server's error text,
  // kBlankParameter (nothing opened), kNoSequence (no request inserted; a
  // read-only queue says so instead), kTooManyUsers (six database failures
  // before the request was queued), a text naming the request and the queue
  // when the queue fails six times while the request waits (the request
  // stays queued), the damaged queue file's text ("The queue database
  // 'PATH' is damaged: ...") at once whenever the file turns out damaged or
  // no database, or, when WaitLimit runs out, a text naming the request
  // and the limit: the request is then withdrawn (completed with that text,
  // so the server skips it) unless the server completed it first, whose
  // outcome is returned. Never throws.
  std::string MakeReport(const Variant& QueuePath, const Variant& DatabasePath,
                         const Variant& Reportname, const Variant& QueryName,
                         const Variant& QueryText, const Variant& ReportFormat,
                         const std::array<Variant, 10>& P = omittedParameters(),
                         std::optional<std::chrono::milliseconds> WaitLimit = std::nullopt);

  // MakeReport's first step alone: checks, allocates and queues the request
  // as MakeReport does and returns without waiting. Sequence is the queued
  // request's number, or -1 with Error holding the text MakeReport would
  // have returned (kBlankParameter, kNoSequence or the read-only text,
  // kTooManyUsers, or the damaged queue file's text). The host is told when the request was queued or the
  // repeats were spent, as MakeReport tells it. Never throws.
  struct Submission {
    std::int32_t Sequence = -1;
    std::string Error;
    // Of Error: Failed for kBlankParameter, QueueUnavailable for the rest.
    OutcomeKind ErrorKind = OutcomeKind::Failed;
  };
  Submission SubmitReport(const Variant& QueuePath, const Variant& DatabasePath,
                          const Variant& Reportname, const Variant& QueryName,
                          const Variant& QueryText, const Variant& ReportFormat,
                          const std::array<Variant, 10>& P = omittedParameters());

  // MakeReport's second step alone, for a request queued earlier (by
  // SubmitReport or by anyone): waits for request Sequence of the queue at
  // QueuePath and returns what MakeReport returns for it, WaitLimit counted
  // from this call's start (a request still waiting then is withdrawn). A
  // request number neither the queue nor its archive holds ends, after the
  // repeats, in the text naming the request and the queue. Tells the host.
  // Never throws.
  std::string WaitReport(const std::string& QueuePath, std::int32_t Sequence,
                         std::optional<std::chrono::milliseconds> WaitLimit = std::nullopt);

  // For a caller that has waited Waited on its own (looking with
  // LookUpReport): what WaitReport with that limit returns once it runs
  // out, the request withdrawn unless the server completed it first, the
  // text naming that wait. Tells the host. Never throws.
  std::string WithdrawReport(const std::string& QueuePath, std::int32_t Sequence, std::chrono::milliseconds Waited);

  // One look at request Sequence without waiting and without withdrawing:
  // nullopt while it waits, else the text WaitReport would return. Tells no
  // host. Never throws.
  std::optional<std::string> LookUpReport(const std::string& QueuePath, std::int32_t Sequence);

  // MakeReport, WaitReport, WithdrawReport and LookUpReport with the kind of
  // their outcome: the same texts, the same waits and repeats, but for
  // LookUpReportOutcome, which gives up at once on a PostgreSQL server still
  // unreachable after the queue's own reconnection (one look gains nothing
  // from spending that time again). A queue that failed is
  // QueueUnavailable, never Failed. Never throw.
  Outcome MakeReportOutcome(const Variant& QueuePath, const Variant& DatabasePath, const Variant& Reportname,
                            const Variant& QueryName, const Variant& QueryText, const Variant& ReportFormat,
                            const std::array<Variant, 10>& P = omittedParameters(),
                            std::optional<std::chrono::milliseconds> WaitLimit = std::nullopt);
  Outcome WaitReportOutcome(const std::string& QueuePath, std::int32_t Sequence,
                            std::optional<std::chrono::milliseconds> WaitLimit = std::nullopt);
  Outcome WithdrawReportOutcome(const std::string& QueuePath, std::int32_t Sequence, std::chrono::milliseconds Waited);
  std::optional<Outcome> LookUpReportOutcome(const std::string& QueuePath, std::int32_t Sequence);

  // Cancels request Sequence of the queue at QueuePath: one still waiting,
  // or under way on a server, is completed with cancelText (Withdrawn),
  // and a server working on it stops at its next renewal of the request's
  // claim ([queue] lease_seconds / 3), leaving no file; one complete
  // already keeps its outcome, which is returned; a number neither the
  // queue nor its archive holds is Failed. QueueUnavailable as for
  // LookUpReportOutcome. Tells the host. Never throws.
  Outcome CancelReport(const std::string& QueuePath, std::int32_t Sequence);

  // Writes the report file the PostgreSQL queue at QueuePath keeps for
  // request Sequence (kept by servers with [output] store=queue) to
  // DestPath, replacing a file there only once the whole report is in;
  // returns its size in bytes. For a page on a machine that does not mount
  // the servers' report folder. Throws std::runtime_error for a queue that
  // keeps no files (a SQLite file), a request with none kept (not done,
  // failed, archived, or made by a server that keeps files in its folder
  // alone), a queue out of reach (pgsql::PgError) and a DestPath that
  // cannot be written (std::system_error).
  std::int64_t FetchReport(const std::string& QueuePath, std::int32_t Sequence, const std::string& DestPath);

  // The number of requests not yet complete. A queue file is checked whole
  // first. Throws std::exception (DbError for a missing, broken or damaged
  // database, the last naming the file; std::overflow_error above 32767).
  std::int16_t GetQueueSize(const std::string& QueuePath);

  // The NumOfRecs newest requests as an HTML table in ascending Sequence
  // order, or kQueueEmpty when there are none or NumOfRecs is below 1. Every
  // cell text is escaped for HTML. A queue file is checked whole first.
  // Throws std::exception on failure (a damaged queue file as for
  // GetQueueSize).
  std::string WriteQueueHTML(const std::string& QueuePath, std::int16_t NumOfRecs);

  // The table WriteQueueHTML makes, for requests read already (as the
  // queue lists them, highest Sequence first), or kQueueEmpty for none:
  // for a caller that shows a choice of the requests, such as one site's.
  // Opens nothing and tells no host.
  std::string QueueHTMLOf(const std::vector<queuedb::ListedRequest>& Rows);

  // Moves the completed requests into tblReportQueueArchive of the archive
  // database beside QueuePath (of the same database for a URI), in batches of a thousand rows, each under
  // a short hold of the queue's write lock. Returns 1 when done, 0 after six
  // failures (rows not yet copied stay in the queue). A queue file is
  // checked whole before a row moves; a damaged one (or a damaged archive
  // file) is no failure to repeat: the call gives up at once, returning 0.
  // Never throws: pages rely on its 1 or 0. Why it gave up is kept in
  // ArchiveFailure(). Concurrent calls never copy a row twice; a waiting
  // MakeReport whose row was moved reads its outcome from the archive.
  std::int16_t ArchiveQueue(const std::string& QueuePath);
  // ArchiveQueue that also tells, in Moved, how many requests left the
  // queue for the archive (with 0 returned, those that left before it gave
  // up), for the administration tool's log.
  std::int16_t ArchiveQueue(const std::string& QueuePath, std::int64_t& Moved);
  // Why the last ArchiveQueue of this object returned 0 (a damaged file
  // names it); "" after one that returned 1, and before the first.
  const std::string& ArchiveFailure() const { return archiveFailure_; }

 private:
  // The value a page's argument is stored as: the text itself, one space for
  // an empty or Empty value, the empty text for Null.
  std::string QuoteValue(const Variant& Value);
  // "NONE" for a Null database value, else the value as text.
  std::string NullToNone(const std::optional<std::string>& Value);
  // The next request number of the queue at QueuePath, or -1 after six
  // failures; `queue` is left open on the queue that allocated it.
  std::int32_t NextSequence(const std::string& QueuePath, std::unique_ptr<queuedb::ClientQueue>& queue);

  void notifyHost() const;

  // WaitReport and WithdrawReport: waits for request Sequence of QueuePath
  // as a call that began `Waited` ago, withdrawing it at WaitLimit.
  Outcome waitFor(const std::string& QueuePath, std::int32_t Sequence,
                  std::optional<std::chrono::milliseconds> WaitLimit, std::chrono::milliseconds Waited);

  std::string archiveFailure_;

  // The two steps of MakeReport over one call's state (its repeats, its
  // connection). submitStep returns the text to return at once when the
  // request was not queued; both let detail::GiveUp through.
  std::optional<Outcome> submitStep(detail::Call& call, const Variant& QueuePath,
                                        const Variant& DatabasePath, const Variant& Reportname,
                                        const Variant& QueryName, const Variant& QueryText,
                                        const Variant& ReportFormat, const std::array<Variant, 10>& P);
  // Returns nullopt only when `withdraw` is false and the limit ran out.
  std::optional<Outcome> waitStep(detail::Call& call, std::optional<std::chrono::milliseconds> WaitLimit,
                                      bool withdraw);

  // Takes the connection kept from an earlier call when it is to the
  // queue of `call`, and keeps the connection of `call` once it is done.
  // Only a PostgreSQL queue's connection is kept (its server starts a
  // process for each new one); a queue file is opened anew by every call.
  void takeKept(detail::Call& call);
  void keep(detail::Call& call);

  SetComplete setComplete_;
  std::string keptPath_;
  std::unique_ptr<queuedb::ClientQueue> kept_;
};

}  // namespace quorlin::client
