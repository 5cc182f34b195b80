#include "queuedb/pg_queue.h"

#include <libpq-fe.h>
#include <poll.h>

#include <optional>
#include <stdexcept>
#include <thread>

#include "decimal/decimal.h"
#include "pgsql/pgsql.h"
#include "queuedb/queue_request.h"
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
constexpr auto kReconnectPause = std::chrono::milliseconds(200);

std::string number(std::int64_t n) { return std::to_string(n); }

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
    "CREATE FUNCTION quorlin_queue_changed() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
    " PERFORM pg_notify('quorlin_queue', pg_backend_pid() || ' ' || NEW.Sequence); RETURN NULL; END $$",
    "CREATE TRIGGER quorlin_queue_changed AFTER INSERT OR UPDATE ON tblReportQueue FOR EACH ROW"
    " EXECUTE FUNCTION quorlin_queue_changed()",
};

const char* const kDropSchema =
    "DROP TABLE IF EXISTS tblReportQueue, tblReportQueue_ID, tblReportQueueArchive, quorlin_request_starts,"
    " quorlin_request_claims; DROP FUNCTION IF EXISTS quorlin_queue_changed()";

// One connection to the queue's database that is made again when it is
// lost, with LISTEN renewed.
class Link {
 public:
  // Connects, trying again for kReconnectFor while the server cannot be
  // reached (a restart under way). Throws PgError.
  Link(std::string uri, bool listen) : uri_(std::move(uri)), listen_(listen) {
    (*this)([](Connection&) {});
  }

  // Runs `f` on the connection; a connection lost meanwhile is made again
  // and `f` repeated, for kReconnectFor at most. Every other failure, and
  // the last loss, passes on.
  template <class F>
  auto operator()(F&& f) -> decltype(f(std::declval<Connection&>())) {
    const auto giveUp = Clock::now() + kReconnectFor;
    for (;;) {
      try {
        if (!connection_) connect();
        return f(*connection_);
      } catch (const PgError& e) {
        if (!e.connectionLost() || Clock::now() >= giveUp) throw;
        connection_.reset();
        std::this_thread::sleep_for(kReconnectPause);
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
  int socket() const { return connection_ ? connection_->socket() : -1; }
  const std::string& backendPid() const { return backendPid_; }

 private:
  void connect() {
    Connection c(uri_);
    if (listen_) c.exec(std::string("LISTEN ") + kPgChannel);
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
    for (const auto& n : link.notifications())
      if (wanted(n.payload)) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    const int fd = link.socket();
    if (fd < 0) {
      std::this_thread::sleep_until(deadline);
      return;
    }
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
}

std::int32_t allocate(Connection& c) {
  // One statement: the row lock orders concurrent allocators, and the
  // integer column refuses to pass 2,147,483,647, leaving the counter as it was.
  Result r;
  try {
    r = c.exec("UPDATE tblReportQueue_ID SET NextCounter = NextCounter + 1 WHERE ctid = "
               "(SELECT ctid FROM tblReportQueue_ID LIMIT 1) RETURNING NextCounter - 1");
  } catch (const PgError& e) {
    if (e.sqlState() == "22003") throw std::runtime_error("Overflow: NextCounter cannot be advanced.");
    throw;
  }
  if (r.rows() == 0) throw std::runtime_error("The counter table tblReportQueue_ID has no row.");
  if (r.isNull(0, 0)) throw std::runtime_error("Invalid use of Null: NextCounter is Null.");
  return static_cast<std::int32_t>(std::stol(r.text(0, 0)));
}

class PgServerQueue : public ServerQueue {
 public:
  PgServerQueue(const std::string& uri, std::string holder, int leaseSeconds, bool wakeUps)
      : link_(uri, true), holder_(std::move(holder)), lease_(number(leaseSeconds)), wakeUps_(wakeUps) {}

  std::vector<std::int64_t> waitingRows() override {
    markSeen();
    return link_([&](Connection& c) {
      Result r = c.execParams(
          "SELECT q.QueueRow, c.Holder FROM tblReportQueue q LEFT JOIN quorlin_request_claims c ON"
          " c.RequestRow = q.QueueRow AND c.Sequence = q.Sequence AND c.Holder <> $1 AND c.LeaseUntil > now()"
          " WHERE q.Complete = 0 ORDER BY q.QueueRow",
          {holder_});
      std::vector<std::int64_t> rows;
      for (int i = 0; i < r.rows(); ++i)
        if (r.isNull(i, 1) || holderIsGone(r.text(i, 1))) rows.push_back(std::stoll(r.text(i, 0)));
      return rows;
    });
  }

  std::optional<ClaimedRequest> claim(std::int64_t row, const Namer& name) override {
    return link_([&](Connection& c) -> std::optional<ClaimedRequest> {
      pgsql::Transaction tx(c);
      // SKIP LOCKED: a row another server is claiming this moment is its.
      Result q = c.execParams(
          "SELECT Sequence, DatabasePath, ReportName, QueryName, QueryText, ReportFormat,"
          " P1, P2, P3, P4, P5, P6, P7, P8, P9, P10 FROM tblReportQueue"
          " WHERE QueueRow = $1 AND Complete = 0 FOR UPDATE SKIP LOCKED",
          {number(row)});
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
      Result held = c.execParams(
          "SELECT Holder, LeaseUntil > now() FROM quorlin_request_claims WHERE RequestRow = $1 AND Sequence = $2",
          {number(row), number(r.sequence)});
      const bool ours = held.rows() == 1 && held.text(0, 0) == holder_;
      if (held.rows() == 1 && !ours && held.text(0, 1) == "t" && !holderIsGone(held.text(0, 0))) return std::nullopt;
      Result starts = c.execParams("SELECT Starts FROM quorlin_request_starts WHERE RequestRow = $1 AND Sequence = $2",
                                   {number(row), number(r.sequence)});
      r.earlierStarts = starts.rows() ? std::stoi(starts.text(0, 0)) : 0;
      // A claim of ours already (a repeat after a lost reply) is the same start.
      if (ours && r.earlierStarts > 0) --r.earlierStarts;
      const std::string outputFile = name ? name(r) : "";
      c.execParams(
          "INSERT INTO quorlin_request_claims (RequestRow, Sequence, Holder, LeaseUntil, ClaimedAt, OutputFile)"
          " VALUES ($1, $2, $3, now() + $4 * interval '1 second', $5, $6) ON CONFLICT (RequestRow) DO UPDATE SET"
          " Sequence = EXCLUDED.Sequence, Holder = EXCLUDED.Holder, LeaseUntil = EXCLUDED.LeaseUntil,"
          " ClaimedAt = EXCLUDED.ClaimedAt, OutputFile = EXCLUDED.OutputFile",
          {number(row), number(r.sequence), holder_, lease_, localTimeStamp(), outputFile});
      if (!ours)
        c.execParams(
            "INSERT INTO quorlin_request_starts (RequestRow, Sequence, Starts) VALUES ($1, $2, 1) ON CONFLICT"
            " (RequestRow) DO UPDATE SET Starts = CASE WHEN quorlin_request_starts.Sequence = EXCLUDED.Sequence"
            " THEN quorlin_request_starts.Starts + 1 ELSE 1 END, Sequence = EXCLUDED.Sequence",
            {number(row), number(r.sequence)});
      tx.commit();
      return r;
    });
  }

  bool renew(std::int64_t row) override {
    return link_([&](Connection& c) {
      return c.execParams("UPDATE quorlin_request_claims SET LeaseUntil = now() + $3 * interval '1 second'"
                          " WHERE RequestRow = $1 AND Holder = $2",
                          {number(row), holder_, lease_})
                 .affected() == 1;
    });
  }

  bool complete(const Completion& completion) override {
    return link_([&](Connection& c) {
      pgsql::Transaction tx(c);
      if (!holds(c, completion.row)) return false;
      write(c, completion, std::nullopt);
      tx.commit();
      return true;
    });
  }

  void abandon(std::int64_t row) override {
    link_([&](Connection& c) {
      pgsql::Transaction tx(c);
      if (holds(c, row)) {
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
      for (const Completion& completion : pending)
        if (holds(c, completion.row)) write(c, completion, completion.sequence);
      tx.commit();
    });
    pending.clear();
  }

  std::vector<std::string> claimedOutputFiles() override {
    return link_([&](Connection& c) {
      Result r = c.exec("SELECT OutputFile, Holder FROM quorlin_request_claims WHERE LeaseUntil > now()"
                        " AND OutputFile <> ''");
      std::vector<std::string> files;
      for (int i = 0; i < r.rows(); ++i)
        if (!holderIsGone(r.text(i, 1))) files.push_back(r.text(i, 0));
      return files;
    });
  }

  void submitTestRequest(const std::string& databasePath, const std::string& reportName,
                         const std::string& queryName, const std::string& queryText,
                         const std::string& format) override {
    const std::int32_t n = link_([](Connection& c) { return allocate(c); });
    link_([&](Connection& c) {
      c.execParams("INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText, ReportFormat)"
                   " VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (Sequence) DO NOTHING",
                   {number(n), databasePath, reportName, queryName, queryText, format});
    });
  }

  void waitForChange(std::chrono::milliseconds timeout) override {
    // Only changes made by other sessions: the server's own completions
    // need no second look.
    const std::string own = link_.backendPid() + " ";
    waitForNotification(link_, wakeUps_, timeout,
                        [&](const std::string& payload) { return payload.rfind(own, 0) != 0; });
  }

  const std::string& holder() const override { return holder_; }

 private:
  void markSeen() {
    // Whatever arrived before the read is covered by it.
    link_.notifications();
  }

  bool holds(Connection& c, std::int64_t row) {
    return c.execParams("SELECT 1 FROM quorlin_request_claims WHERE RequestRow = $1 AND Holder = $2 FOR UPDATE",
                        {number(row), holder_})
               .rows() == 1;
  }

  // Completes the row; with `sequence`, only while it still holds that
  // request. A row its caller withdrew meanwhile keeps the withdrawal.
  void write(Connection& c, const Completion& completion, std::optional<std::int32_t> sequence) {
    std::vector<Param> params = {completion.reportFile, completion.errorMessage, completion.timeStamp,
                                 number(completion.row)};
    if (sequence) params.emplace_back(number(*sequence));
    c.execParams(std::string("UPDATE tblReportQueue SET ReportFile = $1, ErrorMessage = $2, Complete = 1,"
                             " TimeStamp = $3 WHERE QueueRow = $4 AND Complete = 0") +
                     (sequence ? " AND Sequence = $5" : ""),
                 params);
    c.execParams("DELETE FROM quorlin_request_claims WHERE RequestRow = $1 AND Holder = $2",
                 {number(completion.row), holder_});
    c.execParams("DELETE FROM quorlin_request_starts WHERE RequestRow = $1", {number(completion.row)});
  }

  Link link_;
  std::string holder_;
  std::string lease_;
  bool wakeUps_;
};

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

class PgClientQueue : public ClientQueue {
 public:
  PgClientQueue(const std::string& uri, bool wakeUps) : link_(uri, wakeUps), wakeUps_(wakeUps) {}

  std::int32_t allocateSequence() override {
    return link_([](Connection& c) { return allocate(c); });
  }

  void insert(std::int32_t sequence, const std::array<std::string, 15>& values) override {
    std::vector<Param> params = {number(sequence)};
    for (const std::string& v : values) params.emplace_back(v);
    waitingFor_ = number(sequence);
    link_([&](Connection& c) {
      // The number is this caller's alone: a row already there is this
      // insert's own, stored before a lost reply.
      c.execParams("INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText,"
                   " ReportFormat, P1, P2, P3, P4, P5, P6, P7, P8, P9, P10) VALUES ($1, $2, $3, $4, $5, $6, $7, $8,"
                   " $9, $10, $11, $12, $13, $14, $15, $16) ON CONFLICT (Sequence) DO NOTHING",
                   params);
    });
  }

  StoredOutcome outcome(std::int32_t sequence) override {
    return link_([&](Connection& c) {
      return outcomeOf(c.execParams(
          "SELECT ReportFile, ErrorMessage, Complete FROM tblReportQueue WHERE Sequence = $1", {number(sequence)}));
    });
  }

  StoredOutcome archivedOutcome(std::int32_t sequence) override {
    return link_([&](Connection& c) {
      return outcomeOf(c.execParams("SELECT ReportFile, ErrorMessage, Complete FROM tblReportQueueArchive"
                                    " WHERE Sequence = $1 ORDER BY ctid DESC LIMIT 1",
                                    {number(sequence)}));
    });
  }

  bool withdraw(std::int32_t sequence, const std::string& why, const std::string& timeStamp) override {
    return link_([&](Connection& c) {
      return c.execParams("UPDATE tblReportQueue SET ErrorMessage = $1, Complete = 1, TimeStamp = $2"
                          " WHERE Sequence = $3 AND Complete = 0",
                          {why, timeStamp, number(sequence)})
                 .affected() == 1;
    });
  }

  void markSeen() override { link_.notifications(); }

  void waitForChange(std::chrono::milliseconds timeout) override {
    // Only a change of the caller's own request ends its wait.
    const std::string suffix = " " + waitingFor_;
    waitForNotification(link_, wakeUps_, timeout, [&](const std::string& payload) {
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
      Result r = c.execParams("SELECT DatabasePath, Reportname, ReportFile, TimeStamp, Complete, ErrorMessage,"
                              " Sequence, ReportFormat FROM tblReportQueue ORDER BY Sequence DESC LIMIT $1",
                              {number(count)});
      std::vector<ListedRequest> rows;
      for (int i = 0; i < r.rows(); ++i)
        rows.push_back({r.optionalText(i, 0), r.optionalText(i, 1), r.optionalText(i, 2), r.optionalText(i, 3),
                        !r.isNull(i, 4) && r.text(i, 4) != "0", r.optionalText(i, 5), std::stoll(r.text(i, 6)),
                        r.optionalText(i, 7)});
      return rows;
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

  void archiveCompleted() override {
    // Each batch moves its rows in one statement: the rows deleted are the
    // rows copied, and a row another archiving call holds is skipped, so
    // none is copied twice.
    for (;;) {
      const long long moved = link_([](Connection& c) {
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
      if (moved < kArchiveBatch) return;
    }
  }

 private:
  Link link_;
  bool wakeUps_;
  std::string waitingFor_;  // the Sequence of the request inserted, once there is one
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
  tx.commit();
  return "created the queue in " + pgsql::redactedUri(uri) +
         " (tblReportQueue, tblReportQueue_ID with NextCounter 1, tblReportQueueArchive)";
}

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
  Result r = c.exec(
      "SELECT Holder, Sequence, coalesce(OutputFile, ''), coalesce(ClaimedAt, ''),"
      " extract(epoch FROM LeaseUntil - now()) FROM quorlin_request_claims ORDER BY RequestRow");
  for (int i = 0; i < r.rows(); ++i)
    status.claims.push_back(
        {r.text(i, 0), std::stoll(r.text(i, 1)), r.text(i, 2), r.text(i, 3), decimal::parse(r.text(i, 4)).value_or(0)});
  return status;
}

}  // namespace quorlin::queuedb
