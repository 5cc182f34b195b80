#include "pgsql/pgsql.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <memory>
#include <utility>

namespace quorlin::pgsql {
namespace {

// libpq's messages end with a newline; people read them on one line.
std::string trimmed(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The final true marks the error as one of the connection. A null `conn` is allowed and gives the
// fallback text.
[[noreturn]] void throwConnectionError(pg_conn* conn, const std::string& fallback) {
  std::string message = conn ? trimmed(PQerrorMessage(conn)) : "";
  if (message.empty()) message = fallback;
  throw PgError(message, "", true);
}

using Clock = std::chrono::steady_clock;

std::atomic<NoticeLog> noticeLog{nullptr};

// libpq's notice processor: the notice as libpq formats it ("WARNING:  x\n",
// perhaps with DETAIL and HINT lines) made one line for the log.
void onNotice(void*, const char* message) {
  const NoticeLog log = noticeLog.load(std::memory_order_acquire);
  if (!log || !message) return;
  std::string line;
  for (const char* p = message; *p; ++p) {
    const bool space = std::isspace(static_cast<unsigned char>(*p)) != 0;
    if (space && (line.empty() || line.back() == ' ')) continue;
    line += space ? ' ' : *p;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (!line.empty()) log(line);
}

// The longest wait for the server while connecting, from connect_timeout
// (as libpq reads it, from the URI or PGCONNECT_TIMEOUT; below 2 counts as
// 2, as there); none when it is not set.
std::optional<std::chrono::seconds> connectTimeout(pg_conn* conn) {
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconninfo(conn), &PQconninfoFree);
  for (const PQconninfoOption* o = options.get(); o && o->keyword; ++o) {
    if (std::string_view(o->keyword) != "connect_timeout" || !o->val || !*o->val) continue;
    try {
      const int seconds = std::stoi(o->val);
      if (seconds > 0) return std::chrono::seconds(std::max(seconds, 2));
    } catch (const std::exception&) {
      // libpq refuses such a value itself.
    }
  }
  return std::nullopt;
}

// Drives a connection begun with PQconnectStart to its end, as PQconnectdb
// does; "" once it is made, else why not.
std::string finishConnecting(pg_conn* conn) {
  if (PQstatus(conn) == CONNECTION_BAD) return trimmed(PQerrorMessage(conn));
  const auto timeout = connectTimeout(conn);
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  for (;;) {
    if (state == PGRES_POLLING_OK) return "";
    if (state == PGRES_POLLING_FAILED) return trimmed(PQerrorMessage(conn));
    pollfd fd{PQsocket(conn), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    const int n = ::poll(&fd, 1, timeout ? static_cast<int>(std::chrono::milliseconds(*timeout).count()) : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return "timeout expired";
    state = PQconnectPoll(conn);
  }
}

// Waits up to `timeout` for the socket to be readable; false when the wait
// itself failed (a signal only shortens it).
bool waitReadable(int socket, std::chrono::milliseconds timeout) {
  // A timeout returns 0 from poll and counts as success, so callers must ask PQisBusy again and
  // not assume that data came.
  pollfd fd{socket, POLLIN, 0};
  const int n = ::poll(&fd, 1, static_cast<int>(timeout.count()));
  return n >= 0 || errno == EINTR;
}

using CancelHandle = std::unique_ptr<PGcancel, decltype(&PQfreeCancel)>;

// True when no result follows `result`: a lost connection has none, and COPY,
// which this layer does not read, answers every PQgetResult with its state.
bool endsTheAnswer(pg_conn* conn, const pg_result* result) {
  const auto status = PQresultStatus(result);
  return PQstatus(conn) != CONNECTION_OK || status == PGRES_COPY_IN || status == PGRES_COPY_OUT ||
         status == PGRES_COPY_BOTH;
}

}  // namespace

void setNoticeLog(NoticeLog log) { noticeLog.store(log, std::memory_order_release); }

// The source is left with null, so each pg_result is cleared once.
Result::Result(Result&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}

Result& Result::operator=(Result&& other) noexcept {
  if (this != &other) {
    if (result_) PQclear(result_);
    result_ = std::exchange(other.result_, nullptr);
  }
  return *this;
}

Result::~Result() {
  if (result_) PQclear(result_);
}

// An empty Result has no rows or columns, so loops over it end at once; the accessors by row or
// column need a real result and indexes in range.
int Result::rows() const { return result_ ? PQntuples(result_) : 0; }
int Result::columns() const { return result_ ? PQnfields(result_) : 0; }
std::string Result::columnName(int column) const { return PQfname(result_, column); }
unsigned Result::columnType(int column) const { return PQftype(result_, column); }
bool Result::isNull(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }

// The length comes from libpq and not from a terminator, so zero bytes in a binary-format value
// survive. SQL NULL reads as "" here; optionalText() tells the two apart.
std::string Result::text(int row, int column) const {
  return std::string(PQgetvalue(result_, row, column),
                     static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

std::optional<std::string> Result::optionalText(int row, int column) const {
  if (isNull(row, column)) return std::nullopt;
  return text(row, column);
}

long long Result::affected() const {
  // PQcmdTuples gives "3" for an UPDATE of three rows and "" for a statement such as CREATE TABLE,
  // which counts as 0.
  const char* count = result_ ? PQcmdTuples(result_) : "";
  return *count ? std::stoll(count) : 0;
}

Connection::Connection(const std::string& uri) {
  // A URI libpq cannot read fails the same way however often it is tried:
  // told apart here, before connecting, so that callers that reconnect on a
  // lost connection give up at once rather than after their retries.
  char* parseError = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &parseError);
  if (!options) {
    const std::string message = pguri::withoutPasswords(trimmed(parseError), uri);
    PQfreemem(parseError);
    throw PgError(message.empty() ? "out of memory reading the PostgreSQL URI" : message, "", false);
  }
  PQconninfoFree(options);
  conn_ = PQconnectStart(uri.c_str());
  if (!conn_) throw PgError("out of memory connecting to PostgreSQL", "", true);
  // Before the server's first message: a database may warn as a session
  // starts. PQreset keeps it.
  PQsetNoticeProcessor(conn_, onNotice, nullptr);
  if (const std::string failure = finishConnecting(conn_); !failure.empty() || PQstatus(conn_) != CONNECTION_OK) {
    const std::string message = pguri::withoutPasswords(failure, uri);
    PQfinish(std::exchange(conn_, nullptr));
    throw PgError(message.empty() ? "could not connect to PostgreSQL" : message, "", true);
  }
}

Connection::Connection(Connection&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      prepared_(std::move(other.prepared_)),
      abandoned_(std::exchange(other.abandoned_, false)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (conn_) PQfinish(conn_);
    conn_ = std::exchange(other.conn_, nullptr);
    prepared_ = std::move(other.prepared_);
    abandoned_ = std::exchange(other.abandoned_, false);
  }
  return *this;
}

Connection::~Connection() {
  if (conn_) PQfinish(conn_);
}

Result Connection::check(Result result) const {
  // `result` keeps ownership, so `raw` and the error fields read from it stay valid until this
  // method returns or throws.
  pg_result* raw = result.handle();
  if (!raw) throwConnectionError(conn_, "PostgreSQL gave no result");
  const auto status = PQresultStatus(raw);
  // States not listed here, COPY among them, are treated as errors.
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY)
    return result;
  const char* state = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
  // The primary message is the short form; the full text and then the connection's own message
  // stand in when it is empty.
  std::string message = trimmed(PQresultErrorField(raw, PG_DIAG_MESSAGE_PRIMARY));
  if (message.empty()) message = trimmed(PQresultErrorMessage(raw));
  if (message.empty()) message = trimmed(PQerrorMessage(conn_));
  const bool lost = PQstatus(conn_) != CONNECTION_OK;
  // Class 08 is a connection exception; 57P01..57P03 a shutdown or a
  // terminated backend: all of them mean "connect again".
  const std::string sqlState = state ? state : "";
  // "08006" asks for a new connection even if libpq still thinks the old one is up. "23505", a
  // duplicate key, does not, and neither does "57014", a cancelled statement, as it lacks the "P".
  throw PgError(message, sqlState,
                lost || sqlState.starts_with("08") || sqlState.starts_with("57P"));
}

void Connection::requireUsable() const {
  if (!conn_) throw PgError("not connected to PostgreSQL", "", true);
  if (abandoned_) throw PgError("the connection to PostgreSQL was given up: a cancelled statement never ended", "", true);
}

Result Connection::exec(std::string_view sql, const WaitCheck& wait) {
  requireUsable();
  // The copy supplies the terminating zero that a string_view may lack. This call accepts several
  // statements separated by semicolons; the caller gets the result of the last one run.
  if (!PQsendQuery(conn_, std::string(sql).c_str())) throwConnectionError(conn_, "could not send to PostgreSQL");
  return check(await(wait));
}

Result Connection::execParams(std::string_view sql, const std::vector<Param>& params, const WaitCheck& wait) {
  requireUsable();
  std::vector<const char*> values;
  values.reserve(params.size());
  // The pointers refer to the strings in `params`, which outlive the send. An empty optional
  // becomes a null pointer, which libpq sends as SQL NULL.
  for (const auto& param : params) values.push_back(param ? param->c_str() : nullptr);
  // With no types given the server infers them, and the final 0 asks for results as text.
  if (!PQsendQueryParams(conn_, std::string(sql).c_str(), static_cast<int>(values.size()), nullptr,
                         values.data(), nullptr, nullptr, 0))
    throwConnectionError(conn_, "could not send to PostgreSQL");
  return check(await(wait));
}

void Connection::prepare(const std::string& name, std::string_view sql, std::size_t parameters) {
  if (std::find(prepared_.begin(), prepared_.end(), name) != prepared_.end()) return;
  // Parameter types are left to the server, as execParams leaves them.
  if (!PQsendPrepare(conn_, name.c_str(), std::string(sql).c_str(), static_cast<int>(parameters), nullptr))
    throwConnectionError(conn_, "could not send to PostgreSQL");
  check(await({}));
  prepared_.push_back(name);
}

namespace {

// Sends one prepared statement with its values; false when libpq refused.
bool sendPrepared(pg_conn* conn, const std::string& name, const std::vector<Param>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& param : params) values.push_back(param ? param->c_str() : nullptr);
  return PQsendQueryPrepared(conn, name.c_str(), static_cast<int>(values.size()), values.data(), nullptr, nullptr,
                             0) != 0;
}

}  // namespace

Result Connection::execPrepared(const std::string& name, std::string_view sql, const std::vector<Param>& params) {
  requireUsable();
  prepare(name, sql, params.size());
  if (!sendPrepared(conn_, name, params)) throwConnectionError(conn_, "could not send to PostgreSQL");
  return check(await({}));
}

std::vector<Result> Connection::execTogether(const std::vector<Prepared>& statements) {
  requireUsable();
  for (const Prepared& s : statements) prepare(s.name, s.sql, s.params.size());
  if (!PQenterPipelineMode(conn_)) throwConnectionError(conn_, "could not send to PostgreSQL");
  // The statements up to the sync run as one implicit transaction: a
  // failure aborts the ones after it and rolls back the ones before.
  bool sent = true;
  for (const Prepared& s : statements) sent = sent && sendPrepared(conn_, s.name, s.params);
  sent = sent && PQpipelineSync(conn_);
  if (!sent) {
    // The connection is of no further use mid-pipeline: make it lost, so
    // that callers connect again.
    PQfinish(std::exchange(conn_, nullptr));
    throw PgError("could not send to PostgreSQL", "", true);
  }
  std::vector<Result> results;
  for (std::size_t i = 0; i < statements.size(); ++i) results.push_back(await({}));
  // The sync's own result ends the pipeline.
  while (PQstatus(conn_) == CONNECTION_OK && PQisBusy(conn_))
    if (!waitReadable(PQsocket(conn_), kWaitCheckInterval) || !PQconsumeInput(conn_)) break;
  Result sync(PQgetResult(conn_));
  if (PQresultStatus(sync.handle()) != PGRES_PIPELINE_SYNC || !PQexitPipelineMode(conn_)) {
    const std::string message = trimmed(PQerrorMessage(conn_));
    PQfinish(std::exchange(conn_, nullptr));
    throw PgError(message.empty() ? "connection to PostgreSQL lost" : message, "", true);
  }
  for (Result& r : results) r = check(std::move(r));
  return results;
}

Result Connection::await(const WaitCheck& wait) {
  Result last;
  for (;;) {
    // PQgetResult would block while this is true, and the caller's check could not run.
    while (PQisBusy(conn_)) {
      const bool waited = waitReadable(PQsocket(conn_), kWaitCheckInterval);
      if (wait) {
        try {
          wait();
        } catch (...) {
          // The answer must be drained before the exception leaves, or the next statement would
          // find this one still running. cancelStatement() is noexcept, so the caller's own
          // exception is the one rethrown.
          cancelStatement();
          throw;
        }
      }
      // A failed read leaves the connection bad; PQgetResult then tells why.
      if (!waited || !PQconsumeInput(conn_)) break;
    }
    pg_result* next = PQgetResult(conn_);
    if (!next) break;
    // Assigning frees the result before it. libpq wants results read until null before another
    // statement is sent, so the loop goes on after the first.
    last = Result(next);
    if (endsTheAnswer(conn_, next)) break;
  }
  return last;
}

void Connection::cancelStatement() noexcept {
  CancelHandle cancel(PQgetCancel(conn_), &PQfreeCancel);
  char error[256];
  // A cancel that fails (the statement had just ended, the server is gone)
  // leaves the answer to arrive as it would have.
  if (cancel) PQcancel(cancel.get(), error, sizeof error);
  // One deadline covers the whole drain, however many results arrive.
  const auto deadline = Clock::now() + kCancelWait;
  for (;;) {
    while (PQisBusy(conn_)) {
      // Rounded up, so 0.4 ms left still waits 1 ms; rounded down it would be 0 and count as
      // expired.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        abandoned_ = true;
        return;
      }
      if (!waitReadable(PQsocket(conn_), left) || !PQconsumeInput(conn_)) break;
    }
    pg_result* next = PQgetResult(conn_);
    if (!next) return;
    // Frees the result unread, whether it is the cancellation error or rows that came before the
    // cancel took effect.
    const Result discarded(next);
    if (endsTheAnswer(conn_, next)) return;
  }
}

// The returned text includes the double quotes. libpq allocates it, so it is released with
// PQfreemem, and it needs the connection to know the encoding.
std::string Connection::quoteIdentifier(std::string_view name) const {
  std::unique_ptr<char, decltype(&PQfreemem)> quoted(
      PQescapeIdentifier(conn_, name.data(), name.size()), &PQfreemem);
  if (!quoted) throwConnectionError(conn_, "could not quote an identifier");
  return quoted.get();
}

// The quotes are part of the result: it's becomes 'it''s'.
std::string Connection::quoteLiteral(std::string_view text) const {
  std::unique_ptr<char, decltype(&PQfreemem)> quoted(
      PQescapeLiteral(conn_, text.data(), text.size()), &PQfreemem);
  if (!quoted) throwConnectionError(conn_, "could not quote a literal");
  return quoted.get();
}

// Reports what libpq last knew and sends nothing, so a server that vanished quietly can still look
// connected.
bool Connection::ok() const { return conn_ && !abandoned_ && PQstatus(conn_) == CONNECTION_OK; }

void Connection::reset() {
  if (!conn_) throw PgError("not connected to PostgreSQL", "", true);
  abandoned_ = false;
  prepared_.clear();  // a new session knows none of them
  PQreset(conn_);
  if (PQstatus(conn_) != CONNECTION_OK) throwConnectionError(conn_, "could not reconnect");
}

int Connection::socket() const { return conn_ ? PQsocket(conn_) : -1; }

std::vector<Notification> Connection::notifications() {
  if (!conn_) throw PgError("not connected to PostgreSQL", "", true);
  // Takes in what has already arrived without waiting, so an empty list is a normal answer.
  if (!PQconsumeInput(conn_)) throwConnectionError(conn_, "connection to PostgreSQL lost");
  std::vector<Notification> received;
  while (PGnotify* notify = PQnotifies(conn_)) {
    received.push_back({notify->relname ? notify->relname : "", notify->extra ? notify->extra : ""});
    PQfreemem(notify);
  }
  return received;
}

Transaction::Transaction(Connection& connection) : connection_(connection) {
  // If BEGIN throws, the object was never built and its destructor sends no ROLLBACK.
  connection_.exec("BEGIN");
}

Transaction::~Transaction() {
  if (done_) return;
  try {
    connection_.exec("ROLLBACK");
  } catch (...) {
    // A lost connection rolls back by itself on the server.
  }
}

void Transaction::commit() {
  connection_.exec("COMMIT");
  // Set only after COMMIT succeeded; if it threw, the destructor still tries a ROLLBACK.
  done_ = true;
}

}  // namespace quorlin::pgsql
