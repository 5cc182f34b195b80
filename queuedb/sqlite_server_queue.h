// queuedb/sqlite_server_queue.h: the server's queue (server_queue.h) on a
// SQLite queue file.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>

#include "env/env.h"
#include "queuedb/commit_watch.h"
#include "queuedb/server_queue.h"
#include "sqlite/sqlite.h"

namespace quorlin::queuedb {

// SQL that creates the claims table when it is missing: RequestRow is the
// rowid of the tblReportQueue row, Sequence its request number, Holder the
// server, LeaseUntil the end of the lease in seconds since the epoch by the
// holder's wall clock (what `quorlin status` shows), Renewals how often the
// holder took or renewed the claim.
std::string claimsTableSql();

// Whose lease on a SQLite queue has lapsed is never read from the hosts'
// wall clocks, which may disagree by hours (a server in a container or under
// a clock of its own, a clock set by hand). A claim's mark (its holder, its
// request, its renewals and the lease end its holder wrote) changes with
// every renewal; another server takes the claim over only once it has seen
// one mark stand unchanged for a whole lease of its own monotonic clock, or
// once the holder is gone (holderIsGone). A server started later begins to
// watch when it first reads the claim, so a dead claim passes to it a lease
// after that.
class SqliteServerQueue : public ServerQueue {
 public:
  // Opens the queue file at `path` (never creating it), checks that it is
  // whole (sqlite::Database::checkIntact) and creates the starts, claims,
  // report files, execution log and heartbeat tables when missing; a claims table made before
  // Renewals existed gains the column. Leases are measured on `env`'s
  // monotonic clock, which must outlive the object. Throws sqlite::DbError.
  SqliteServerQueue(const std::string& path, std::string holder, int leaseSeconds, bool wakeUps,
                    env::Env& env = env::current());
  ~SqliteServerQueue() override;

  std::vector<std::int64_t> waitingRows() override;
  std::optional<ClaimedRequest> claim(std::int64_t row, const Namer& name) override;
  bool renew(std::int64_t row) override;
  bool complete(const Completion& completion) override;
  void abandon(std::int64_t row) override;
  void completeAll(std::vector<Completion>& pending) override;
  std::vector<std::string> claimedOutputFiles() override;
  std::int32_t submitTestRequest(const std::string& databasePath, const std::string& reportName,
                                 const std::string& queryName, const std::string& queryText,
                                 const std::string& format) override;
  void waitForChange(std::chrono::milliseconds timeout) override;
  const std::string& holder() const override { return holder_; }
  void beat(const ServerPresence& presence) override;

 private:
  // What identifies one state of a claim: any renewal changes it.
  struct ClaimMark {
    std::string holder, sequence;  // the request number as SQLite quotes it
    std::int64_t renewals = 0;
    double leaseUntil = 0;
    bool operator==(const ClaimMark&) const = default;
  };
  // The mark of a claim read by `st` from column `first` on: Holder,
  // quote(Sequence), Renewals, LeaseUntil.
  static ClaimMark markAt(const sqlite::Statement& st, int first);
  // True when the claim on `row` stood at `mark` for a whole lease of this
  // server's clock; otherwise starts (or goes on) watching that mark.
  bool lapsed(std::int64_t row, const ClaimMark& mark);
  // Inside a transaction of the caller's.
  bool holds(std::int64_t row);
  void forgetClaim(std::int64_t row);
  // Notes the completion's report file under its name (or takes the old
  // note away when the file could not be read); in the caller's transaction.
  void noteFile(const Completion& c);
  // Adds the completion's execution record when the row still waits (and,
  // with `sameSequence`, still holds the completion's request); in the
  // caller's transaction.
  void logCompletion(const Completion& c, bool sameSequence);

  sqlite::Database db_;
  std::string holder_;
  int leaseSeconds_;
  env::Env& env_;
  CommitWatch watch_;
  // Other servers' claims as last seen, each with when its mark was first
  // seen by this server's clock.
  struct Seen {
    ClaimMark mark;
    std::chrono::steady_clock::time_point since;
  };
  std::unordered_map<std::int64_t, Seen> seen_;
};

// SQL that creates, when missing, the table of the times requests were
// queued and the triggers that keep it: every insert into tblReportQueue
// (whoever makes it) records the time, a completion or a delete forgets it.
std::string queuedTimesSql();

QueueStatus readSqliteQueueStatus(const std::string& path);

}  // namespace quorlin::queuedb
