// pgsql/pgsql.h: a thin RAII layer over libpq.
//
// Everything in Quorlin that talks to a PostgreSQL server goes through these
// classes: the PostgreSQL queue and requester databases held on PostgreSQL.
// The layer knows no schema. Failures are thrown as PgError carrying the
// server's own message and SQLSTATE, which callers show to people as they
// stand; no message this layer makes ever carries a password. The server's
// notices go where the program says (setNoticeLog), never by themselves to
// the process's standard error.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pguri/pguri.h"

struct pg_conn;
struct pg_result;

namespace quorlin::pgsql {

// A failure of the connection or of a statement. `sqlState` is the server's
// five-character SQLSTATE ("42P01", ...), empty for a failure of the
// connection itself (refused, dropped), which `connectionLost()` tells.
class PgError : public std::runtime_error {
 public:
  PgError(const std::string& message, std::string sqlState, bool connectionLost)
      : std::runtime_error(message), sqlState_(std::move(sqlState)), lost_(connectionLost) {}
  const std::string& sqlState() const { return sqlState_; }
  // True when the connection is gone (server restarted, backend terminated,
  // network dropped): the caller may reconnect and try again.
  bool connectionLost() const { return lost_; }

 private:
  std::string sqlState_;
  bool lost_;
};

// isUri (a PostgreSQL URI rather than a file path) and redactedUri (the URI
// with any password as "***"), kept in pguri/ for callers without libpq.
using pguri::isUri;
using pguri::redactedUri;

// The result of one statement. Owned by the caller; cleared on destruction.
// Row and column indexes count from 0.
class Result {
 public:
  Result() = default;
  explicit Result(pg_result* result) : result_(result) {}
  Result(Result&& other) noexcept;
  Result& operator=(Result&& other) noexcept;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result();

  int rows() const;
  int columns() const;
  std::string columnName(int column) const;
  // The column's type OID (pg_type.oid): 16 bool, 20 int8, 23 int4, 1700
  // numeric, 25 text, 1082 date, 1114 timestamp, 1184 timestamptz, 17 bytea...
  unsigned columnType(int column) const;
  bool isNull(int row, int column) const;
  // The value in PostgreSQL's text form; "" for Null.
  std::string text(int row, int column) const;
  std::optional<std::string> optionalText(int row, int column) const;
  // Rows touched by INSERT, UPDATE or DELETE.
  long long affected() const;

  pg_result* handle() const { return result_; }

 private:
  pg_result* result_ = nullptr;
};

// A parameter of execParams: a text, or Null.
using Param = std::optional<std::string>;

// What a statement runs while it waits on the server: it returns to let the
// statement go on waiting, or throws to abandon it (the engine's limits and
// cancellation throw their own errors here). Called on the thread that runs
// the statement, at least every kWaitCheckInterval and each time part of the
// answer arrives; it must not use the connection.
using WaitCheck = std::function<void()>;
inline constexpr std::chrono::milliseconds kWaitCheckInterval{20};

// A notification received on a LISTEN channel.
struct Notification {
  std::string channel;
  std::string payload;
};

// Where the notices of every connection go: what the server says beside
// its results (RAISE WARNING, NOTICE, and the FATAL "terminating
// connection ..." that reaches a connection while it is idle), each as one
// line ("WARNING: ..."). libpq's own habit is to print them on the
// process's standard error, which for the client library inside a web page
// is the web server's error log and the 2>&1 of whatever wrapped the page:
// no connection of this layer ever does. Without a log (the default, which
// the client library keeps) notices are dropped; the failures they may
// foretell reach the caller as PgError all the same. A program that keeps a
// log of its own (a server) sets it once, before its first connection;
// nullptr drops them again. `log` must be thread-safe: it runs on whatever
// thread is using a connection. Thread-safe.
using NoticeLog = void (*)(std::string_view line);
void setNoticeLog(NoticeLog log);

// One connection to one PostgreSQL database. Not thread-safe: one thread at
// a time, as with libpq itself.
class Connection {
 public:
  // Connects with a postgresql:// URI (or any libpq connection string); the
  // password may come from the URI, PGPASSFILE or a service file. Notices go
  // to the NoticeLog from the first message of the server on, a reset()
  // connection's too; connect_timeout bounds each wait for the server. Throws
  // PgError with libpq's message, the URI's passwords shown as "***"; a URI
  // libpq cannot read is refused before connecting, as a PgError whose
  // connectionLost() is false (trying again cannot help).
  explicit Connection(const std::string& uri);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements without parameters (the simple protocol).
  // Returns the last result. Throws PgError.
  //
  // With a `check`, the wait for the server runs it (see WaitCheck). When it
  // throws, the server is asked to cancel the statement, its answer is read
  // and discarded, and what the check threw is thrown on: the connection is
  // then free for the next statement (a transaction the statement ran in is
  // aborted and must be rolled back). Asking the server to cancel opens a
  // second, short connection to it; should the server not answer within
  // kCancelWait after that, the connection counts as lost (ok() is false,
  // every statement throws a lost-connection PgError until reset()).
  Result exec(std::string_view sql, const WaitCheck& check = {});
  // Runs one statement with $1..$n bound as text (or Null), with an
  // optional `check` as for exec(). Throws PgError.
  Result execParams(std::string_view sql, const std::vector<Param>& params, const WaitCheck& check = {});
  // As execParams, for a statement run often: it is parsed and planned once
  // per connection under `name` (the first call prepares it), and each call
  // after that sends only the name and the values. `sql` must be the same
  // for one name. A connection made again (reset()) prepares anew. Throws
  // PgError.
  Result execPrepared(const std::string& name, std::string_view sql, const std::vector<Param>& params);

  // One statement of execTogether: prepared as execPrepared prepares it.
  struct Prepared {
    std::string name;
    std::string_view sql;
    std::vector<Param> params;
  };
  // Runs `statements` in order as one transaction in one round trip to the
  // server (libpq's pipeline mode): all of them or, at the first failure,
  // none. Returns their results in order. Throws PgError for the first
  // statement that failed; the connection is then free for the next call.
  std::vector<Result> execTogether(const std::vector<Prepared>& statements);

  // How long an abandoned statement's answer is waited for once the server
  // was asked to cancel it.
  static constexpr std::chrono::milliseconds kCancelWait{2000};

  // `name` quoted as an identifier ("My ""Table""") for SQL text.
  std::string quoteIdentifier(std::string_view name) const;
  // `text` quoted as a literal ('it''s', E'' where needed) for SQL text.
  std::string quoteLiteral(std::string_view text) const;

  // False once the connection has failed; reset() connects again.
  bool ok() const;
  // Connects again with the same parameters. Throws PgError when it fails.
  void reset();

  // The socket to wait on for notifications (poll for POLLIN), -1 when the
  // connection is gone.
  int socket() const;
  // Reads what arrived on the socket without blocking and returns the
  // notifications received. Throws PgError when the connection has failed.
  std::vector<Notification> notifications();

  pg_conn* handle() const { return conn_; }

 private:
  // Prepares `sql` as `name` unless this connection has. Throws PgError.
  void prepare(const std::string& name, std::string_view sql, std::size_t parameters);
  // Throws PgError for a result that is not a success.
  Result check(Result result) const;
  // Throws PgError unless a statement may be sent now.
  void requireUsable() const;
  // Reads the answer of the statement just sent, running `check` while it
  // waits; the last result, as PQexec gives it.
  Result await(const WaitCheck& check);
  // Asks the server to cancel the statement under way and discards its
  // answer (or gives the connection up as lost). Never throws.
  void cancelStatement() noexcept;

  pg_conn* conn_ = nullptr;
  // The names execPrepared has prepared on this connection.
  std::vector<std::string> prepared_;
  // An abandoned statement's answer never came: the connection holds a
  // statement in flight and is of no further use until reset().
  bool abandoned_ = false;
};

// A transaction: BEGIN at construction, ROLLBACK at destruction unless
// commit() was called.
class Transaction {
 public:
  explicit Transaction(Connection& connection);  // throws PgError
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();  // throws PgError

 private:
  Connection& connection_;
  bool done_ = false;
};

}  // namespace quorlin::pgsql
