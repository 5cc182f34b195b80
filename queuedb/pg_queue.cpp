#include "queuedb/pg_queue.h"

#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <optional>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "decimal/decimal.h"
#include "env/env.h"
#include "pgsql/pgsql.h"
#include "queuedb/execution_log.h"
#include "queuedb/queue_request.h"
#include "queuedb/report_file_record.h"
#include "queuedb/report_objects.h"
#include "queuedb/request_starts.h"

namespace quorlin::queuedb {
namespace {

using pgsql::Connection;
using pgsql::Param;
using pgsql::PgError;
using pgsql::Result;
using Clock = std::chrono::steady_clock;

// How long a call keeps connecting again after its connection was lost: a
// fast restart of the cluster takes a second or two.
constexpr auto kReconnectFor = std::chrono::seconds(8);
// With the eight seconds above, this allows at most about forty tries when each one fails at once.
constexpr auto kReconnectPause = std::chrono::milliseconds(200);

// Numbers travel as text parameters, so row numbers, sequences and lease lengths all pass through
// here.
std::string number(std::int64_t n) { return std::to_string(n); }

// report_file_record.h: one note per report name.
constexpr const char* kReportFilesSql =
    "CREATE TABLE quorlin_report_files (ReportFile text PRIMARY KEY, Sequence bigint NOT NULL,"
    " FileSize bigint NOT NULL, FileMtimeNs bigint NOT NULL, FileInode bigint NOT NULL)";
static_assert(std::string_view(kReportFilesSql).substr(13, kReportFilesTable.size()) == kReportFilesTable);

const char* const kSchema[] = {
    "CREATE TABLE tblReportQueue (QueueRow bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " Sequence integer NOT NULL UNIQUE, DatabasePath text, ReportName text, QueryName text, QueryText text,"
    " ReportFormat text, P1 text, P2 text, P3 text, P4 text, P5 text, P6 text, P7 text, P8 text, P9 text,"
    " P10 text, ReportFile text DEFAULT NULL, ErrorMessage text DEFAULT NULL, Complete integer NOT NULL DEFAULT 0,"
    " TimeStamp text DEFAULT NULL, QueuedAt timestamptz NOT NULL DEFAULT now())",
    "CREATE INDEX tblReportQueue_Complete ON tblReportQueue (Complete, QueueRow)",
    "CREATE TABLE tblReportQueue_ID (NextCounter integer)",
    "INSERT INTO tblReportQueue_ID (NextCounter) VALUES (1)",
    "CREATE TABLE tblReportQueueArchive (Sequence integer, DatabasePath text, ReportName text, QueryName text,"
    " QueryText text, ReportFormat text, P1 text, P2 text, P3 text, P4 text, P5 text, P6 text, P7 text, P8 text,"
    " P9 text, P10 text, ReportFile text, ErrorMessage text, Complete integer NOT NULL DEFAULT 0, TimeStamp text)",
    "CREATE INDEX tblReportQueueArchive_Sequence ON tblReportQueueArchive (Sequence)",
    "CREATE TABLE quorlin_request_starts (RequestRow bigint PRIMARY KEY, Sequence bigint, Starts integer NOT NULL)",
    "CREATE TABLE quorlin_request_claims (RequestRow bigint PRIMARY KEY, Sequence bigint, Holder text NOT NULL,"
    " LeaseUntil timestamptz NOT NULL, ClaimedAt text, OutputFile text)",
    kReportFilesSql,
    "CREATE FUNCTION quorlin_queue_changed() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
    " PERFORM pg_notify('quorlin_queue', pg_backend_pid() || ' ' || NEW.Sequence); RETURN NULL; END $$",
    "CREATE TRIGGER quorlin_queue_changed AFTER INSERT OR UPDATE ON tblReportQueue FOR EACH ROW"
    " EXECUTE FUNCTION quorlin_queue_changed()",
};

const char* const kDropSchema =
    "DO $$ BEGIN IF to_regclass('quorlin_report_objects') IS NOT NULL THEN"
    " PERFORM lo_unlink(Object) FROM quorlin_report_objects; END IF; END $$;"
    " DROP TABLE IF EXISTS tblReportQueue, tblReportQueue_ID, tblReportQueueArchive, quorlin_request_starts,"
    " quorlin_request_claims, quorlin_report_files, quorlin_report_objects, quorlin_execution_log, quorlin_servers;"
    " DROP FUNCTION IF EXISTS quorlin_queue_changed()";

constexpr const char* kListenSql = "LISTEN quorlin_queue";  // kPgChannel
static_assert(std::string_view(kListenSql).substr(7) == kPgChannel);

// One connection to the queue's database that is made again when it is
// lost, with LISTEN renewed.
class Link {
 public:
  // Connects, trying again for kReconnectFor while the server cannot be
  // reached (a restart under way), or only once when `patientFirst` is
  // false (a server, whose loop paces its own tries). Throws PgError.
  Link(std::string uri, bool listen, bool patientFirst = true) : uri_(std::move(uri)), listen_(listen) {
    if (patientFirst)
      (*this)([](Connection&) {});
    else
      connect();
  }

  // Runs `f` on the connection; a connection lost meanwhile is made again
  // and `f` repeated, for kReconnectFor at most. Every other failure, and
  // the last loss, passes on.
  template <class F>
  auto operator()(F&& f) -> decltype(f(std::declval<Connection&>())) {
    // On the env/env.h clock, so a test can let the patience run out.
    const auto giveUp = env::now() + kReconnectFor;
    for (bool first = true;; first = false) {
      // A connection kept between calls may have died while idle (a backend
      // terminated, an idle timeout): found so at its first use, it is made
      // again at once. Later losses wait for a restart under way.
      const bool kept = first && connection_.has_value();
      try {
        if (!connection_) connect();
        return f(*connection_);
      } catch (const PgError& e) {
        if (!e.connectionLost() || env::now() >= giveUp) throw;
        connection_.reset();
        if (!kept) env::sleepFor(kReconnectPause);
      }
    }
  }

  // The notifications that arrived, without waiting; none when the
  // connection is gone (the wait then ends by its timeout).
  std::vector<pgsql::Notification> notifications() {
    if (!connection_) return {};
    try {
      return connection_->notifications();
    } catch (const PgError&) {
      connection_.reset();
      return {};
    }
  }
  // Starts or stops LISTEN on the queue's channel, for this connection and
  // the ones made again after it. Throws PgError.
  void listen(bool on) {
    if (on == listen_) return;
    (*this)([&](Connection& c) { c.exec(on ? kListenSql : "UNLISTEN *"); });
    listen_ = on;
  }
  // Tells the link that a statement of the caller ran kListenSql.
  void listeningNow() { listen_ = true; }
  bool listening() const { return listen_; }

  int socket() const { return connection_ ? connection_->socket() : -1; }
  const std::string& backendPid() const { return backendPid_; }

 private:
  void connect() {
    Connection c(uri_);
    if (listen_) c.exec(kListenSql);
    backendPid_ = std::to_string(PQbackendPID(c.handle()));
    connection_.emplace(std::move(c));
  }

  std::string uri_;
  bool listen_;
  std::optional<Connection> connection_;
  std::string backendPid_;
};

// Waits for a notification that `wanted` accepts, for `timeout` at most.
template <class Wanted>
void waitForNotification(Link& link, bool wakeUps, std::chrono::milliseconds timeout, Wanted&& wanted) {
  const auto deadline = Clock::now() + timeout;
  if (!wakeUps) {
    std::this_thread::sleep_until(deadline);
    return;
  }
  for (;;) {
    // The notifications are looked at before the poll: some may have been read from the socket
    // along with an earlier statement's reply, and poll would not report those. The first accepted
    // one ends the wait, and the rest of that batch is dropped.
    for (const auto& n : link.notifications())
      if (wanted(n.payload)) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    const int fd = link.socket();
    // Without a connection there is nothing to poll, so the rest of the time is slept through and
    // the caller's next statement reconnects.
    if (fd < 0) {
      std::this_thread::sleep_until(deadline);
      return;
    }
    // The cast above cuts off fractions, so one millisecond is added: with 1.6 ms left, poll gets
    // 2 and not 1. Its result is not needed, because the next round checks both the notifications
    // and the deadline.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
}

// The counter's value from an allocating UPDATE's RETURNING row.
std::int32_t allocated(const Result& r) {
  if (r.isNull(0, 0)) throw std::runtime_error("Invalid use of Null: NextCounter is Null.");
  return static_cast<std::int32_t>(std::stol(r.text(0, 0)));
}

// A failure of a statement that repeating it at once cures: the locks of
// other allocators, not anything wrong with the queue.
bool contended(const PgError& e) { return e.sqlState() == "40001" || e.sqlState() == "40P01"; }

std::int32_t allocate(Connection& c) {
  // The integer column refuses to pass 2,147,483,647, leaving the counter
  // as it was.
  auto overflowChecked = [](auto&& step) {
    try {
      return step();
    } catch (const PgError& e) {
      if (e.sqlState() == "22003") throw std::runtime_error("Overflow: NextCounter cannot be advanced.");
      throw;
    }
  };
  // The usual case in one round trip. The counter table has no key, so its
  // row is named by ctid, and an allocator that waited for another's row
  // lock finds the row moved to a new ctid: it updates nothing. That says
  // only that another allocator was first, not that the row is missing.
  const std::optional<Result> fast = overflowChecked([&]() -> std::optional<Result> {
    try {
      return c.execPrepared("quorlin_allocate",
                            "UPDATE tblReportQueue_ID SET NextCounter = NextCounter + 1 WHERE ctid = "
                            "(SELECT ctid FROM tblReportQueue_ID LIMIT 1) RETURNING NextCounter - 1",
                            {});
    } catch (const PgError& e) {
      // A database whose sessions default to a stricter isolation level
      // refuses the concurrent update instead of skipping it.
      if (contended(e) && c.ok()) return std::nullopt;
      throw;
    }
  });
  if (fast && fast->rows() > 0) return allocated(*fast);
  // Under contention: the row locked first, at its newest version, then
  // advanced at that ctid, which no one can move while the lock is held.
  // Read committed, whatever the database's default, so that the UPDATE's
  // snapshot sees the version the lock was taken on.
  return overflowChecked([&] {
    pgsql::Transaction tx(c);
    c.exec("SET TRANSACTION ISOLATION LEVEL READ COMMITTED");
    const Result row = c.execPrepared("quorlin_allocate_lock", "SELECT ctid FROM tblReportQueue_ID LIMIT 1 FOR UPDATE", {});
    if (row.rows() == 0) throw std::runtime_error("The counter table tblReportQueue_ID has no row.");
    const Result r = c.execPrepared("quorlin_allocate_locked",
                                    "UPDATE tblReportQueue_ID SET NextCounter = NextCounter + 1 WHERE ctid = $1::tid"
                                    " RETURNING NextCounter - 1",
                                    {row.text(0, 0)});
    if (r.rows() == 0) throw std::runtime_error("The counter row of tblReportQueue_ID moved while it was locked.");
    const std::int32_t n = allocated(r);
    tx.commit();
    return n;
  });
}

// The statements a server runs for every request, each one round trip,
// prepared once per connection.
//
// Locks are always taken in one order, the request's row of tblReportQueue
// first, then its claim, then its starts, so that a claim and a completion
// of one request never wait for each other in a circle.
//
// The claim: the row (still waiting and not being claimed by another
// server this moment: SKIP LOCKED), the claim taken or taken over, and the
// start recorded, all in one statement. The statement's snapshot is older
// than the lock on the row, so whether a claim already there may be taken
// over is decided by the upsert's WHERE, which sees the claim as last
// committed: a claim of this server ($2), of another request that once had
// the row (another Sequence), whose lease has lapsed, or of the holder the
// caller found gone ($5). Returns the request with `ours` (the claim was
// this server's already: the same start) and the starts before this claim.
constexpr const char* kClaimSql =
    "WITH q AS (SELECT QueueRow, Sequence, DatabasePath, ReportName, QueryName, QueryText, ReportFormat,"
    " P1, P2, P3, P4, P5, P6, P7, P8, P9, P10 FROM tblReportQueue WHERE QueueRow = $1::bigint AND Complete = 0"
    " FOR UPDATE SKIP LOCKED),"
    " old AS (SELECT c.Holder FROM quorlin_request_claims c JOIN q ON c.RequestRow = q.QueueRow"
    " AND c.Sequence = q.Sequence),"
    " taken AS (INSERT INTO quorlin_request_claims AS c (RequestRow, Sequence, Holder, LeaseUntil, ClaimedAt,"
    " OutputFile) SELECT QueueRow, Sequence, $2::text, now() + $3::integer * interval '1 second', $4::text, ''"
    " FROM q ON CONFLICT (RequestRow) DO UPDATE SET Sequence = EXCLUDED.Sequence, Holder = EXCLUDED.Holder,"
    " LeaseUntil = EXCLUDED.LeaseUntil, ClaimedAt = EXCLUDED.ClaimedAt, OutputFile = EXCLUDED.OutputFile"
    " WHERE c.Sequence IS DISTINCT FROM EXCLUDED.Sequence OR c.Holder = EXCLUDED.Holder"
    " OR c.LeaseUntil <= now() OR c.Holder = $5::text RETURNING RequestRow),"
    " started AS (INSERT INTO quorlin_request_starts AS s (RequestRow, Sequence, Starts)"
    " SELECT q.QueueRow, q.Sequence, 1 FROM q JOIN taken ON taken.RequestRow = q.QueueRow"
    " WHERE NOT EXISTS (SELECT 1 FROM old WHERE old.Holder = $2::text) ON CONFLICT (RequestRow) DO UPDATE SET"
    " Starts = CASE WHEN s.Sequence = EXCLUDED.Sequence THEN s.Starts + 1 ELSE 1 END, Sequence = EXCLUDED.Sequence"
    " RETURNING Starts)"
    " SELECT q.Sequence, q.DatabasePath, q.ReportName, q.QueryName, q.QueryText, q.ReportFormat,"
    " q.P1, q.P2, q.P3, q.P4, q.P5, q.P6, q.P7, q.P8, q.P9, q.P10,"
    " EXISTS (SELECT 1 FROM old WHERE old.Holder = $2::text),"
    " (SELECT s.Starts FROM quorlin_request_starts s WHERE s.RequestRow = q.QueueRow AND s.Sequence = q.Sequence)"
    " FROM q JOIN taken ON taken.RequestRow = q.QueueRow";

// The completion, two statements sent together as one transaction in one
// round trip, whose commit NOTIFYs the caller. The first writes the row
// while $5 holds the claim (unless its caller withdrew it, or, with a
// Sequence $6, it no longer holds that request), with the claim locked, so
// the claim stands while the row is written; the second releases the claim
// and forgets the starts, and returns 1, or 0 when the claim had passed to
// another server and nothing was written.
//
// While the claim is held, the first also notes the report file $1 as the
// request's ($7 its size, $8 its modification time in nanoseconds, $9 its
// inode), or, with no identity, takes away the note of whoever had the
// name before (report_file_record.h).
constexpr const char* kCompleteSql =
    "WITH r AS (SELECT QueueRow, Sequence FROM tblReportQueue WHERE QueueRow = $4::bigint FOR UPDATE),"
    " c AS (SELECT RequestRow FROM quorlin_request_claims WHERE RequestRow IN (SELECT QueueRow FROM r)"
    " AND Holder = $5::text FOR UPDATE),"
    " noted AS (INSERT INTO quorlin_report_files AS f (ReportFile, Sequence, FileSize, FileMtimeNs, FileInode)"
    " SELECT $1::text, r.Sequence, $7::bigint, $8::bigint, $9::bigint FROM r JOIN c ON c.RequestRow = r.QueueRow"
    " WHERE $1::text IS NOT NULL AND $7::bigint IS NOT NULL AND ($6::integer IS NULL OR r.Sequence = $6::integer)"
    " ON CONFLICT (ReportFile) DO UPDATE SET Sequence = EXCLUDED.Sequence, FileSize = EXCLUDED.FileSize,"
    " FileMtimeNs = EXCLUDED.FileMtimeNs, FileInode = EXCLUDED.FileInode),"
    " unnoted AS (DELETE FROM quorlin_report_files WHERE ReportFile = $1::text AND $7::bigint IS NULL"
    " AND EXISTS (SELECT 1 FROM c)),"
    " done AS (UPDATE tblReportQueue SET ReportFile = $1::text, ErrorMessage = $2::text, Complete = 1,"
    " TimeStamp = $3::text WHERE QueueRow IN (SELECT RequestRow FROM c) AND Complete = 0"
    " AND ($6::integer IS NULL OR Sequence = $6::integer) RETURNING Sequence, QueuedAt)"
    // The execution log's row ($10 on, execution_log.h) only when this
    // completed the row: a withdrawn request has its row already.
    " INSERT INTO quorlin_execution_log (Sequence, ReportName, ReportFormat, DatabasePath, Outcome, Error,"
    " ServerId, Host, Pid, Folder, ClaimedAt, StartedAt, FinishedAt, ReadSeconds, LayoutSeconds, WriteSeconds,"
    " RowCount, PageCount, ByteCount, QueuedAt) SELECT done.Sequence, $11::text, $12::text, $13::text, $14::text,"
    " $15::text, $16::text, $17::text, $18::bigint, $19::text, $20::double precision, $21::double precision,"
    " $22::double precision, $23::double precision, $24::double precision, $25::double precision, $26::bigint,"
    " $27::bigint, $28::bigint, extract(epoch FROM done.QueuedAt) FROM done WHERE $14::text IS NOT NULL"
    " AND $10::bigint IS NOT NULL";
constexpr const char* kReleaseSql =
    "WITH c AS (DELETE FROM quorlin_request_claims WHERE RequestRow = $1::bigint AND Holder = $2::text"
    " RETURNING RequestRow),"
    " s AS (DELETE FROM quorlin_request_starts WHERE RequestRow IN (SELECT RequestRow FROM c))"
    " SELECT count(*) FROM c";

// A queue made by an earlier version lacks the report files' notes: the
// first server that opens it adds the table. Two servers starting at once
// may both try; the one that loses finds the table there.
void addReportFilesTable(Connection& c) {
  const char* kMissing = "SELECT to_regclass('quorlin_report_files') IS NULL";
  if (c.exec(kMissing).text(0, 0) != "t") return;
  try {
    c.exec(kReportFilesSql);
  } catch (const PgError& e) {
    if (e.connectionLost()) throw;
    if (c.exec(kMissing).text(0, 0) != "t") return;  // another server made it meanwhile
    throw std::runtime_error("The queue has no table quorlin_report_files, and this server may not create it (" +
                             std::string(e.what()) + "); create it once as the queue's owner: " + kReportFilesSql);
  }
}

// The same for the execution log and the heartbeats (execution_log.h).
void addExecutionTables(Connection& c) {
  const char* kMissing =
      "SELECT to_regclass('quorlin_execution_log') IS NULL OR to_regclass('quorlin_servers') IS NULL";
  if (c.exec(kMissing).text(0, 0) != "t") return;
  try {
    pgsql::Transaction tx(c);
    for (const std::string& sql : pgExecutionTablesSql()) c.exec(sql);
    tx.commit();
  } catch (const PgError& e) {
    if (e.connectionLost()) throw;
    if (c.exec(kMissing).text(0, 0) != "t") return;  // another server made them meanwhile
    std::string all;
    for (const std::string& sql : pgExecutionTablesSql()) all += sql + "; ";
    throw std::runtime_error("The queue has no execution log, and this server may not create it (" +
                             std::string(e.what()) + "); create it once as the queue's owner: " + all);
  }
}

class PgServerQueue : public ServerQueue {
 public:
  PgServerQueue(const std::string& uri, std::string holder, int leaseSeconds, bool wakeUps)
      : link_(uri, true, false), holder_(std::move(holder)), lease_(number(leaseSeconds)), wakeUps_(wakeUps) {
    link_([](Connection& c) {
      addReportFilesTable(c);
      addExecutionTables(c);
    });
  }

  void beat(const ServerPresence& presence) override {
    link_([&](Connection& c) { pgBeat(c, presence); });
  }

  std::vector<std::int64_t> waitingRows() override {
    markSeen();
    return link_([&](Connection& c) {
      Result r = c.execPrepared(
          "quorlin_waiting",
          "SELECT q.QueueRow, c.Holder FROM tblReportQueue q LEFT JOIN quorlin_request_claims c ON"
          " c.RequestRow = q.QueueRow AND c.Sequence = q.Sequence AND c.Holder <> $1 AND c.LeaseUntil > now()"
          " WHERE q.Complete = 0 ORDER BY q.QueueRow",
          {holder_});
      std::vector<std::int64_t> rows;
      goneHolders_.clear();
      for (int i = 0; i < r.rows(); ++i) {
        if (!r.isNull(i, 1) && !holderIsGone(r.text(i, 1))) continue;
        rows.push_back(std::stoll(r.text(i, 0)));
        if (!r.isNull(i, 1)) goneHolders_.emplace(rows.back(), r.text(i, 1));
      }
      return rows;
    });
  }

  std::optional<ClaimedRequest> claim(std::int64_t row, const Namer& name) override {
    const auto gone = goneHolders_.find(row);
    const std::vector<Param> params = {number(row), holder_, lease_, localTimeStamp(),
                                       gone == goneHolders_.end() ? std::string() : gone->second};
    std::optional<ClaimedRequest> claimed = link_([&](Connection& c) -> std::optional<ClaimedRequest> {
      Result q = c.execPrepared("quorlin_claim", kClaimSql, params);
      if (q.rows() == 0) return std::nullopt;
      ClaimedRequest r;
      r.row = row;
      r.sequence = std::stoll(q.text(0, 0));  // NOT NULL integer here
      r.DatabasePath = q.optionalText(0, 1);
      r.ReportName = q.optionalText(0, 2);
      r.QueryName = q.optionalText(0, 3);
      r.QueryText = q.optionalText(0, 4);
      r.ReportFormat = q.optionalText(0, 5);
      for (std::size_t i = 0; i < r.P.size(); ++i) r.P[i] = q.optionalText(0, static_cast<int>(6 + i));
      const bool ours = q.text(0, 16) == "t";
      r.earlierStarts = q.isNull(0, 17) ? 0 : std::stoi(q.text(0, 17));
      // A claim of ours already (a repeat after a lost reply) is the same start.
      if (ours && r.earlierStarts > 0) --r.earlierStarts;
      return r;
    });
    if (!claimed) return claimed;
    // Named once the claim is held, and recorded before the server makes
    // the file, so another server's clean-up leaves the file alone. A
    // naming failure gives the claim back, as if it was never taken.
    std::string outputFile;
    try {
      outputFile = name ? name(*claimed) : "";
    } catch (...) {
      try {
        abandon(row);
      } catch (const std::exception&) {
        // The lease ends it, and the start counts once.
      }
      throw;
    }
    if (!outputFile.empty())
      link_([&](Connection& c) {
        c.execPrepared("quorlin_claim_file",
                       "UPDATE quorlin_request_claims SET OutputFile = $3 WHERE RequestRow = $1 AND Holder = $2",
                       {number(row), holder_, outputFile});
      });
    return claimed;
  }

  bool renew(std::int64_t row) override {
    return link_([&](Connection& c) {
      return c.execPrepared("quorlin_renew",
                            "UPDATE quorlin_request_claims SET LeaseUntil = now() + $3::integer * interval '1 second'"
                            " WHERE RequestRow = $1 AND Holder = $2 AND EXISTS (SELECT 1 FROM tblReportQueue"
                            " WHERE QueueRow = $1 AND Complete = 0)",
                            {number(row), holder_, lease_})
                 .affected() == 1;
    });
  }

  bool complete(const Completion& completion) override {
    return link_([&](Connection& c) { return write(c, completion, std::nullopt); });
  }

  void storeReport(std::int32_t sequence, const std::string& reportFile, const std::string& path) override {
    link_([&](Connection& c) { storeReportObject(c, sequence, reportFile, path); });
  }

  std::int64_t removeStoredReports(int keepHours) override {
    return link_([&](Connection& c) { return removeOldReportObjects(c, keepHours); });
  }

  void abandon(std::int64_t row) override {
    link_([&](Connection& c) {
      pgsql::Transaction tx(c);
      if (holds(c, row)) {
        // Takes back the start that claim() counted, so an abandoned try does not show up in
        // earlierStarts. A count of 1 drops to 0 and its row is deleted; a count of 2 stays as 1.
        c.execParams("UPDATE quorlin_request_starts SET Starts = Starts - 1 WHERE RequestRow = $1", {number(row)});
        c.execParams("DELETE FROM quorlin_request_starts WHERE RequestRow = $1 AND Starts <= 0", {number(row)});
        c.execParams("DELETE FROM quorlin_request_claims WHERE RequestRow = $1 AND Holder = $2", {number(row), holder_});
      }
      tx.commit();
    });
  }

  void completeAll(std::vector<Completion>& pending) override {
    if (pending.empty()) return;
    link_([&](Connection& c) {
      pgsql::Transaction tx(c);
      for (const Completion& completion : pending) write(c, completion, completion.sequence);
      tx.commit();
    });
    pending.clear();
  }

  std::vector<std::string> claimedOutputFiles() override {
    return link_([&](Connection& c) {
      // This server's own running claims are included. The comparison with '' also leaves out rows
      // whose OutputFile is Null.
      Result r = c.exec("SELECT OutputFile, Holder FROM quorlin_request_claims WHERE LeaseUntil > now()"
                        " AND OutputFile <> ''");
      std::vector<std::string> files;
      for (int i = 0; i < r.rows(); ++i)
        if (!holderIsGone(r.text(i, 1))) files.push_back(r.text(i, 0));
      return files;
    });
  }

  std::int32_t submitTestRequest(const std::string& databasePath, const std::string& reportName,
                                 const std::string& queryName, const std::string& queryText,
                                 const std::string& format) override {
    const std::int32_t n = link_([](Connection& c) { return allocate(c); });
    const long long inserted = link_([&](Connection& c) {
      return c.execParams("INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText,"
                          " ReportFormat) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (Sequence) DO NOTHING",
                          {number(n), databasePath, reportName, queryName, queryText, format})
          .affected();
    });
    // A number some other program had already used by hand: the console
    // would otherwise wait for an outcome that never comes.
    if (inserted != 1)
      throw std::runtime_error("request number " + std::to_string(n) + " is taken already in the queue");
    return n;
  }

  void waitForChange(std::chrono::milliseconds timeout) override {
    // Only changes made by other sessions: the server's own completions
    // need no second look.
    const std::string own = link_.backendPid() + " ";
    // A payload that begins with this session's pid is passed over. The space in `own` keeps pid
    // 471 from matching "4711 42".
    waitForNotification(link_, wakeUps_, timeout,
                        [&](const std::string& payload) { return payload.rfind(own, 0) != 0; });
  }

  const std::string& holder() const override { return holder_; }

 private:
  void markSeen() {
    // Whatever arrived before the read is covered by it.
    link_.notifications();
  }

  // Call it inside a transaction: FOR UPDATE holds the claim's row only until that transaction
  // ends.
  bool holds(Connection& c, std::int64_t row) {
    return c.execParams("SELECT 1 FROM quorlin_request_claims WHERE RequestRow = $1 AND Holder = $2 FOR UPDATE",
                        {number(row), holder_})
               .rows() == 1;
  }

  // Runs kCompleteSql and kReleaseSql: false when the claim was no longer
  // this server's.
  bool write(Connection& c, const Completion& completion, std::optional<std::int32_t> sequence) {
    const std::optional<FileIdentity>& file = completion.file;
    std::vector<Param> params = {completion.reportFile, completion.errorMessage, completion.timeStamp,
                                 number(completion.row), holder_, sequence ? Param(number(*sequence)) : Param(),
                                 file ? Param(number(file->size)) : Param(),
                                 file ? Param(number(file->mtimeNs)) : Param(),
                                 file ? Param(number(file->inode)) : Param()};
    std::vector<Param> log = completion.log ? pgLogParams(*completion.log) : std::vector<Param>(19);
    params.insert(params.end(), log.begin(), log.end());
    const auto results = c.execTogether(
        {{"quorlin_complete", kCompleteSql, std::move(params)},
         {"quorlin_release", kReleaseSql, {number(completion.row), holder_}}});
    return results[1].text(0, 0) != "0";
  }

  Link link_;
  std::string holder_;
  std::string lease_;
  bool wakeUps_;
  // The rows of the last waitingRows() whose claim is held by a server
  // found gone, with that holder: claim() may take them over.
  std::unordered_map<std::int64_t, std::string> goneHolders_;
};

// Expects the columns ReportFile, ErrorMessage, Complete in that order. No row gives the default
// outcome, neither present nor complete.
StoredOutcome outcomeOf(const Result& r) {
  StoredOutcome o;
  o.present = r.rows() > 0;
  if (o.present) {
    o.reportFile = r.optionalText(0, 0);
    o.errorMessage = r.optionalText(0, 1);
    o.complete = !r.isNull(0, 2) && r.text(0, 2) != "0";
  }
  return o;
}

constexpr int kArchiveBatch = 1000;

// What newest() and listed() read of a request, in ListedRequest's order.
constexpr const char* kListedColumns =
    "SELECT DatabasePath, Reportname, ReportFile, TimeStamp, Complete, ErrorMessage, Sequence, ReportFormat ";

std::vector<ListedRequest> readListed(const Result& r) {
  std::vector<ListedRequest> rows;
  for (int i = 0; i < r.rows(); ++i)
    rows.push_back({r.optionalText(i, 0), r.optionalText(i, 1), r.optionalText(i, 2), r.optionalText(i, 3),
                    !r.isNull(i, 4) && r.text(i, 4) != "0", r.optionalText(i, 5), std::stoll(r.text(i, 6)),
                    r.optionalText(i, 7)});
  return rows;
}

class PgClientQueue : public ClientQueue {
 public:
  // LISTEN starts with the first wait (markSeen) and stops at idle(), so
  // a connection kept between calls gathers no notifications.
  PgClientQueue(const std::string& uri, bool wakeUps) : link_(uri, false), wakeUps_(wakeUps) {}

  std::int32_t allocateSequence() override {
    // If the reply is lost after the counter was raised, the repeat takes the next number. That
    // leaves a gap, not a number given out twice.
    return link_([](Connection& c) { return allocate(c); });
  }

  void insert(std::int32_t sequence, const std::array<std::string, 15>& values) override {
    std::vector<Param> params = {number(sequence)};
    for (const std::string& v : values) params.emplace_back(v);
    waitingFor_ = number(sequence);
    // The number is this caller's alone: a row already there is this
    // insert's own, stored before a lost reply.
    constexpr const char* kInsertSql =
        "INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText,"
        " ReportFormat, P1, P2, P3, P4, P5, P6, P7, P8, P9, P10) VALUES ($1, $2, $3, $4, $5, $6, $7,"
        " $8, $9, $10, $11, $12, $13, $14, $15, $16) ON CONFLICT (Sequence) DO NOTHING";
    if (!wakeUps_ || link_.listening()) {
      link_([&](Connection& c) { c.execPrepared("quorlin_insert", kInsertSql, params); });
      return;
    }
    // LISTEN in the insert's own transaction and round trip: from the
    // insert's commit on, every change of the row wakes this caller.
    link_([&](Connection& c) {
      c.execTogether({{"quorlin_listen", kListenSql, {}}, {"quorlin_insert", kInsertSql, params}});
    });
    link_.listeningNow();
  }

  StoredOutcome outcome(std::int32_t sequence) override {
    waitingFor_ = number(sequence);
    return link_([&](Connection& c) {
      return outcomeOf(c.execPrepared("quorlin_outcome",
                                      "SELECT ReportFile, ErrorMessage, Complete FROM tblReportQueue WHERE Sequence = $1",
                                      {number(sequence)}));
    });
  }

  StoredOutcome archivedOutcome(std::int32_t sequence) override {
    return link_([&](Connection& c) {
      // The archive's Sequence is not unique, so one row has to be chosen; ctid is the physical
      // position, and the highest one is taken.
      return outcomeOf(c.execParams("SELECT ReportFile, ErrorMessage, Complete FROM tblReportQueueArchive"
                                    " WHERE Sequence = $1 ORDER BY ctid DESC LIMIT 1",
                                    {number(sequence)}));
    });
  }

  bool withdraw(std::int32_t sequence, const std::string& why, const std::string& timeStamp) override {
    // The execution log's row in the same statement, when the queue has
    // the log: the withdrawn request is done with, whoever held it.
    return link_([&](Connection& c) {
      if (!hasLog_) hasLog_ = c.exec("SELECT to_regclass('quorlin_execution_log') IS NOT NULL").text(0, 0) == "t";
      if (!*hasLog_)
        return c.execParams("UPDATE tblReportQueue SET ErrorMessage = $1, Complete = 1, TimeStamp = $2"
                            " WHERE Sequence = $3 AND Complete = 0",
                            {why, timeStamp, number(sequence)})
                   .affected() == 1;
      return c.execParams(
                  "WITH w AS (UPDATE tblReportQueue SET ErrorMessage = $1, Complete = 1, TimeStamp = $2"
                  " WHERE Sequence = $3 AND Complete = 0 RETURNING QueueRow, Sequence, ReportName, ReportFormat,"
                  " DatabasePath, QueuedAt), l AS (INSERT INTO quorlin_execution_log (Sequence, ReportName,"
                  " ReportFormat, DatabasePath, Outcome, Error, ServerId, QueuedAt, FinishedAt)"
                  " SELECT w.Sequence, w.ReportName, w.ReportFormat, w.DatabasePath, $4, $1,"
                  " (SELECT Holder FROM quorlin_request_claims h WHERE h.RequestRow = w.QueueRow),"
                  " extract(epoch FROM w.QueuedAt), extract(epoch FROM now()) FROM w)"
                  " SELECT count(*) FROM w",
                  {why, timeStamp, number(sequence), std::string(outcomeName(OutcomeKind::Withdrawn))})
                 .text(0, 0) == "1";
    });
  }

  void markSeen() override {
    try {
      // Before the read that follows: a completion before the LISTEN is
      // seen by the read, every later one wakes the wait.
      if (wakeUps_) link_.listen(true);
    } catch (const PgError&) {
      // The read that follows meets the failure; until then, plain polls.
    }
    link_.notifications();
  }

  // LISTEN is renewed with every connection, before the read that follows
  // it, so no completion goes unseen.
  bool wakesOnEveryChange() const override { return link_.listening(); }

  bool idle() override {
    try {
      link_.listen(false);
      link_.notifications();  // those sent before the UNLISTEN
      return true;
    } catch (const PgError&) {
      return false;
    }
  }

  void waitForChange(std::chrono::milliseconds timeout) override {
    // Only another session's change of the caller's own request ends its
    // wait: the caller's own insert wakes nobody.
    const std::string suffix = " " + waitingFor_;
    const std::string own = link_.backendPid() + " ";
    waitForNotification(link_, wakeUps_, timeout, [&](const std::string& payload) {
      if (payload.rfind(own, 0) == 0) return false;
      return waitingFor_.empty() ||
             (payload.size() >= suffix.size() && payload.compare(payload.size() - suffix.size(), suffix.size(), suffix) == 0);
    });
  }

  std::int64_t waitingCount() override {
    return link_([](Connection& c) {
      return std::stoll(c.exec("SELECT count(Sequence) AS QueueSize FROM tblReportQueue WHERE Complete = 0").text(0, 0));
    });
  }

  std::vector<ListedRequest> newest(int count) override {
    return link_([&](Connection& c) {
      return readListed(c.execParams(std::string(kListedColumns) + "FROM tblReportQueue ORDER BY Sequence DESC LIMIT $1",
                                     {number(count)}));
    });
  }

  std::vector<ListedRequest> listed(const std::vector<std::int64_t>& sequences) override {
    std::string list = "{";
    for (std::size_t i = 0; i < sequences.size(); ++i) list += (i ? "," : "") + number(sequences[i]);
    list += "}";
    return link_([&](Connection& c) {
      return readListed(c.execParams(std::string(kListedColumns) +
                                         "FROM tblReportQueue WHERE Sequence = ANY ($1::bigint[]) ORDER BY Sequence DESC",
                                     {list}));
    });
  }

  std::optional<RecordedFile> recordedFile(const std::string& reportFile) override {
    return link_([&](Connection& c) -> std::optional<RecordedFile> {
      Result r = [&] {
        try {
          return c.execParams("SELECT Sequence, FileSize, FileMtimeNs, FileInode FROM quorlin_report_files"
                              " WHERE ReportFile = $1",
                              {reportFile});
        } catch (const PgError& e) {
          // A queue no server of this version has opened yet.
          if (e.sqlState() == "42P01") return Result();
          throw;
        }
      }();
      if (r.rows() == 0) return std::nullopt;
      return RecordedFile{std::stoll(r.text(0, 0)),
                          {std::stoll(r.text(0, 1)), std::stoll(r.text(0, 2)), std::stoll(r.text(0, 3))}};
    });
  }

  QueueCounts counts() override {
    return link_([](Connection& c) {
      QueueCounts counts;
      const Result done = c.exec(
          "SELECT count(*) FILTER (WHERE Complete <> 0 AND ReportFile IS NOT NULL),"
          " count(*) FILTER (WHERE Complete <> 0 AND ReportFile IS NULL) FROM tblReportQueue");
      counts.done = std::stoll(done.text(0, 0));
      counts.failed = std::stoll(done.text(0, 1));
      const Result waiting = c.exec("SELECT Sequence FROM tblReportQueue WHERE Complete = 0");
      for (int i = 0; i < waiting.rows(); ++i) counts.waiting.push_back(std::stoll(waiting.text(i, 0)));
      return counts;
    });
  }

  void archiveCompleted(std::int64_t& moved) override {
    // Each batch moves its rows in one statement: the rows deleted are the
    // rows copied, and a row another archiving call holds is skipped, so
    // none is copied twice.
    for (;;) {
      const long long batch = link_([](Connection& c) {
        return c.exec(
                    "WITH moved AS (DELETE FROM tblReportQueue WHERE QueueRow IN (SELECT QueueRow FROM"
                    " tblReportQueue WHERE Complete <> 0 ORDER BY QueueRow LIMIT " +
                    std::to_string(kArchiveBatch) +
                    " FOR UPDATE SKIP LOCKED) RETURNING Sequence, DatabasePath, ReportName, QueryName, QueryText,"
                    " ReportFormat, P1, P2, P3, P4, P5, P6, P7, P8, P9, P10, ReportFile, ErrorMessage, Complete,"
                    " TimeStamp) INSERT INTO tblReportQueueArchive (Sequence, DatabasePath, ReportName, QueryName,"
                    " QueryText, ReportFormat, P1, P2, P3, P4, P5, P6, P7, P8, P9, P10, ReportFile, ErrorMessage,"
                    " Complete, TimeStamp) SELECT * FROM moved")
            .affected();
      });
      moved += batch;
      if (batch < kArchiveBatch) break;
    }
    // The report files kept in the database leave with their requests.
    link_([](Connection& c) { return removeObjectsOfGoneRequests(c); });
  }

  std::optional<StoredReport> fetchStoredReport(std::int32_t sequence, int fd,
                                                const std::optional<std::string>& reportFile) override {
    // A connection lost part way starts the copy again from where it began.
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    return link_([&](Connection& c) {
      if (start >= 0 && (::lseek(fd, start, SEEK_SET) != start || ::ftruncate(fd, start) != 0))
        throw std::system_error(errno, std::generic_category(), "the report could not be written");
      return readReportObject(c, sequence, fd, reportFile);
    });
  }

 private:
  Link link_;
  bool wakeUps_;
  std::string waitingFor_;  // the Sequence of the request inserted, once there is one
  std::optional<bool> hasLog_;  // whether the queue has the execution log, once asked
};

}  // namespace

std::string createPgQueue(const std::string& uri, bool force) {
  Connection c(uri);
  pgsql::Transaction tx(c);
  if (c.exec("SELECT to_regclass('tblreportqueue') IS NOT NULL").text(0, 0) == "t") {
    if (!force)
      throw std::runtime_error("The queue tables already exist in " + pgsql::redactedUri(uri) +
                               "; use --force to replace them.");
  }
  if (force) c.exec(kDropSchema);
  for (const char* sql : kSchema) c.exec(sql);
  for (const std::string& sql : pgExecutionTablesSql()) c.exec(sql);
  tx.commit();
  return "created the queue in " + pgsql::redactedUri(uri) +
         " (tblReportQueue, tblReportQueue_ID with NextCounter 1, tblReportQueueArchive)";
}

// The constructor connects at once, so a server that cannot be reached makes this throw after the
// link's time limit, not at the first use.
std::unique_ptr<ServerQueue> openPgServerQueue(const std::string& uri, const std::string& holder, int leaseSeconds,
                                               bool wakeUps) {
  return std::make_unique<PgServerQueue>(uri, holder, leaseSeconds, wakeUps);
}

std::unique_ptr<ClientQueue> openPgClientQueue(const std::string& uri, bool wakeUps) {
  return std::make_unique<PgClientQueue>(uri, wakeUps);
}

QueueStatus readPgQueueStatus(const std::string& uri) {
  Connection c(uri);
  QueueStatus status;
  Result waiting = c.exec(
      "SELECT count(*), extract(epoch FROM now() - min(QueuedAt)) FROM tblReportQueue WHERE Complete = 0");
  status.waiting = std::stoll(waiting.text(0, 0));
  if (!waiting.isNull(0, 1)) status.oldestWaitingSeconds = decimal::parse(waiting.text(0, 1));
  Result w = c.execParams(
      "SELECT Sequence, coalesce(ReportName, ''), coalesce(DatabasePath, ''), extract(epoch FROM now() - QueuedAt)"
      " FROM tblReportQueue WHERE Complete = 0 ORDER BY QueueRow LIMIT $1",
      {number(QueueStatus::kWaitingListed)});
  for (int i = 0; i < w.rows(); ++i)
    status.waitingList.push_back({std::stoll(w.text(i, 0)), w.text(i, 1), w.text(i, 2),
                                  w.isNull(i, 3) ? std::nullopt : decimal::parse(w.text(i, 3))});
  Result r = c.exec(
      "SELECT Holder, Sequence, coalesce(OutputFile, ''), coalesce(ClaimedAt, ''),"
      " extract(epoch FROM LeaseUntil - now()) FROM quorlin_request_claims ORDER BY RequestRow");
  for (int i = 0; i < r.rows(); ++i)
    status.claims.push_back(
        {r.text(i, 0), std::stoll(r.text(i, 1)), r.text(i, 2), r.text(i, 3), decimal::parse(r.text(i, 4)).value_or(0)});
  return status;
}

}  // namespace quorlin::queuedb
