#include "engine/data/pg_backend.h"

#include <libpq-fe.h>

#include <cctype>
#include <optional>
#include <stdexcept>

#include "engine/data/pg_types.h"
#include "engine/limits/limits.h"
#include "pgsql/pgsql.h"

namespace quorlin::engine {
namespace {

using pgsql::PgError;

// Rows fetched from the server-side cursor at a time: memory stays bounded
// for the raw export of any table, and round trips few.
constexpr int kFetchRows = 2000;
constexpr const char* kCursorName = "quorlin_rows";
// The comment a saved query's view carries (c: the view, $2: the request's
// text): digests of the text it was made from and of the definition it was
// given, so a view changed since by other means is made again.
constexpr const char* kQueryMark =
    "'Quorlin saved query ' || pg_catalog.encode(pg_catalog.sha256(pg_catalog.convert_to($2::text, 'UTF8')), 'hex') "
    "|| ' ' || pg_catalog.encode(pg_catalog.sha256(pg_catalog.convert_to(pg_catalog.pg_get_viewdef(c), 'UTF8')), "
    "'hex')";

// Every transaction reads values in the one text form pg_types.h reads,
// whatever the role or the database set; SET LOCAL ends with it, so a
// request's set_config() cannot outlast its own transaction either.
std::string sessionSettings() {
  std::string sql =
      "SET LOCAL DateStyle = 'ISO, YMD'; SET LOCAL IntervalStyle = 'postgres'; "
      "SET LOCAL bytea_output = 'hex'; SET LOCAL extra_float_digits = 1";
  if (auto left = limits::timeLeft()) sql += "; SET LOCAL statement_timeout = " + std::to_string(left->count());
  return sql;
}

// The failure of a statement as people read it: the limit that stopped it,
// the one-statement refusal shared with SQLite, else the server's message.
[[noreturn]] void fail(const PgError& e) {
  limits::checkpoint();
  const std::string message = e.what();
  if (message.find("cannot insert multiple commands into a prepared statement") != std::string::npos)
    throw DatabaseError(kOneStatementOnly);
  throw DatabaseError(message);
}

void discardNotice(void*, const char*) {}

// Every statement of the backend waits on the server through the engine's
// polling point, so a stop or a limit ends a long statement at once (the
// server is told to cancel it) rather than at its next batch of rows; a
// connection is always left free for the next request.
const pgsql::WaitCheck kWithinRequest = [] { limits::checkpoint(); };

class PgBackend;

// A transaction of the backend's connection, rolled back unless committed;
// within the backend's snapshot (beginRead) a savepoint of its transaction
// instead, always rolled back, so a failed statement leaves the snapshot
// readable and nothing a statement set outlasts it.
class PgTransaction {
 public:
  PgTransaction(PgBackend& backend, bool readOnly);
  ~PgTransaction();
  PgTransaction(const PgTransaction&) = delete;
  PgTransaction& operator=(const PgTransaction&) = delete;
  void commit();

 private:
  friend class PgBackend;
  PgBackend& backend_;
  std::optional<pgsql::Transaction> tx_;
  bool savepoint_ = false;
};

// A statement's savepoint within the snapshot, and its end.
constexpr const char* kSavepoint = "SAVEPOINT quorlin_statement";
constexpr const char* kUndoSavepoint = "ROLLBACK TO SAVEPOINT quorlin_statement; RELEASE SAVEPOINT quorlin_statement";

class PgBackend final : public Backend {
 public:
  PgBackend(const std::string& uri, bool readOnly)
      : display_(pgsql::redactedUri(uri)), readOnly_(readOnly), conn_(connect(uri, display_)) {
    PQsetNoticeProcessor(conn_.handle(), discardNotice, nullptr);
    checkRole();
  }

  const std::string& displayName() const override { return display_; }
  std::string quoteIdentifier(std::string_view name) const override { return conn_.quoteIdentifier(name); }

  std::optional<std::string> findObject(const std::string& name, ObjectKind kind) override {
    // The first schema of the search path that holds the name, the exact
    // spelling before others, so the quoted stored name finds the same object.
    auto r = catalog(
        "SELECT c.relname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        "WHERE lower(c.relname) = lower($1) AND c.relkind::text = ANY ($2::text[]) "
        "AND n.nspname = ANY (current_schemas(false)) "
        "ORDER BY array_position(current_schemas(false), n.nspname), c.relname = $1 DESC LIMIT 1",
        {name, kind == ObjectKind::View ? "{v}" : "{r,p,v,m,f}"});
    if (r.rows() == 0) return std::nullopt;
    return r.text(0, 0);
  }

  std::string viewSql(const std::string& stored) override {
    auto r = catalog("SELECT pg_catalog.pg_get_viewdef(to_regclass($1), true)", {quoteIdentifier(stored)});
    std::string sql = r.rows() ? r.text(0, 0) : "";
    // The text comes indented and with a semicolon.
    const std::size_t b = sql.find_first_not_of(" \t\r\n");
    sql.erase(0, b == std::string::npos ? sql.size() : b);
    while (!sql.empty() && (sql.back() == ';' || std::isspace(static_cast<unsigned char>(sql.back())))) sql.pop_back();
    return sql;
  }

  void replaceView(const std::string& stored, const std::string& selectSql) override {
    // DROP and CREATE rather than CREATE OR REPLACE, so the columns may
    // change; a view that others depend on cannot be dropped, and the
    // server's message says so. The extended protocol takes one statement
    // only, so nothing can follow the view's SELECT.
    //
    // PostgreSQL keeps a view's text only as it reads it back, so the view
    // carries a mark of the text it was made from (see kQueryMark); a view
    // that still has it and the definition it was made with is left as it
    // is: no commit, and the site's prepared statements stay valid.
    const std::string view = quoteIdentifier(stored);
    if (catalog(std::string("SELECT coalesce(") + kQueryMark + " = pg_catalog.obj_description(c, 'pg_class'), false) "
                "FROM to_regclass($1) c", {view, selectSql}).text(0, 0) == "t")
      return;
    try {
      PgTransaction tx(*this, readOnly_);
      conn_.exec("DROP VIEW " + view, kWithinRequest);
      conn_.execParams("CREATE VIEW " + view + " AS " + selectSql, {}, kWithinRequest);
      const std::string mark =
          conn_.execParams(std::string("SELECT ") + kQueryMark + " FROM to_regclass($1) c", {view, selectSql},
                           kWithinRequest).text(0, 0);
      conn_.exec("COMMENT ON VIEW " + view + " IS " + conn_.quoteLiteral(mark), kWithinRequest);
      tx.commit();
    } catch (const PgError& e) {
      fail(e);
    }
  }

  // No value bound: PostgreSQL passes a stored value on through every step
  // of a statement (a sort too) as a pointer to its stored form, read only
  // to be sent, so a value measured and not sent is never read.
  std::unique_ptr<Cursor> query(const std::string& sql, const std::vector<Value>& params,
                                std::uint64_t largestValue) override;
  std::string parameter(int n) const override { return "$" + std::to_string(n); }
  std::string byteLength(const std::string& column) const override { return "octet_length(" + column + ")"; }

  std::vector<std::string> reportNames() override {
    std::vector<std::string> names;
    if (!hasReportsTable()) return names;
    auto r = catalog(std::string("SELECT name FROM ") + kReportsTable + " ORDER BY lower(name), name", {});
    for (int i = 0; i < r.rows(); ++i) names.push_back(r.text(i, 0));
    return names;
  }

  std::optional<std::string> reportDefinition(const std::string& name) override {
    if (!hasReportsTable()) return std::nullopt;
    auto r = catalog(std::string("SELECT definition FROM ") + kReportsTable +
                         " WHERE lower(name) = lower($1) ORDER BY name = $1 DESC LIMIT 1",
                     {name});
    if (r.rows() == 0) return std::nullopt;
    return r.text(0, 0);
  }

  void saveReport(const std::string& name, const std::string& definitionJson) override {
    const bool exists = hasReportsTable();
    try {
      PgTransaction tx(*this, readOnly_);
      if (!exists) {
        // Names are unique without regard to letter case, as on SQLite.
        conn_.exec(std::string("CREATE TABLE ") + kReportsTable +
                   " (name text NOT NULL, definition text NOT NULL); CREATE UNIQUE INDEX " + kReportsTable +
                   "_name ON " + kReportsTable + " (lower(name))",
                   kWithinRequest);
      }
      conn_.execParams(std::string("INSERT INTO ") + kReportsTable +
                           " (name, definition) VALUES ($1, $2) ON CONFLICT ((lower(name))) DO UPDATE SET "
                           "name = excluded.name, definition = excluded.definition",
                       {name, definitionJson}, kWithinRequest);
      tx.commit();
    } catch (const PgError& e) {
      fail(e);
    }
  }

  bool deleteReport(const std::string& name) override {
    if (!hasReportsTable()) return false;
    try {
      PgTransaction tx(*this, readOnly_);
      const auto deleted =
          conn_.execParams(std::string("DELETE FROM ") + kReportsTable + " WHERE lower(name) = lower($1)", {name},
                               kWithinRequest)
              .affected();
      tx.commit();
      return deleted > 0;
    } catch (const PgError& e) {
      fail(e);
    }
  }

  // Begins a transaction, connecting again first when the connection was
  // found dropped: nothing has run yet, so nothing is lost or done twice.
  // Within the snapshot, a savepoint: a connection lost there has lost the
  // snapshot with it, and the read fails.
  void begin(PgTransaction& tx, bool readOnly) {
    checkFree();
    if (snapshot_) {
      try {
        conn_.exec(kSavepoint, kWithinRequest);
      } catch (const PgError& e) {
        lostSnapshot(e);
      }
      try {
        conn_.exec(sessionSettings(), kWithinRequest);
      } catch (const PgError& e) {
        try {
          conn_.exec(kUndoSavepoint);
        } catch (...) {
        }
        lostSnapshot(e);
      }
      tx.savepoint_ = true;
      return;
    }
    try {
      tx.tx_.emplace(conn_);
    } catch (const PgError& e) {
      if (!e.connectionLost()) throw;
      reconnect();
      tx.tx_.emplace(conn_);
    }
    conn_.exec(std::string(readOnly ? "SET TRANSACTION READ ONLY; " : "") + sessionSettings(), kWithinRequest);
  }

  // The snapshot is one REPEATABLE READ READ ONLY transaction: it reads the
  // rows as they were at its first statement, and MVCC lets writers insert,
  // update and delete meanwhile. What it holds back is the server's clean-up
  // of rows dead since it began (vacuum), and the tables it has read stay
  // locked against what needs them alone (ALTER, DROP, TRUNCATE, VACUUM
  // FULL, a view dropped to be rewritten) until it ends.
  std::string beginRead() override {
    checkFree();
    try {
      try {
        snapshot_.emplace(conn_);
      } catch (const PgError& e) {
        if (!e.connectionLost()) throw;
        reconnect();
        snapshot_.emplace(conn_);
      }
      // The snapshot is taken at the first query, not at BEGIN.
      conn_.exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY; " + sessionSettings() + "; SELECT 1",
                 kWithinRequest);
    } catch (const PgError& e) {
      snapshot_.reset();
      fail(e);
    }
    return {};
  }

  void endRead() noexcept override { snapshot_.reset(); }

  pgsql::Connection& connection() { return conn_; }
  void setReading(bool reading) { reading_ = reading; }

 private:
  static pgsql::Connection connect(const std::string& uri, const std::string& display) {
    try {
      return pgsql::Connection(uri);
    } catch (const PgError& e) {
      throw DatabaseError(std::string(kCouldNotConnect) + " to the database '" + display + "': " + e.what());
    }
  }

  void reconnect() {
    try {
      conn_.reset();
    } catch (const PgError& e) {
      throw DatabaseError(std::string(kCouldNotConnect) + " again to the database '" + display_ + "': " + e.what());
    }
    checkRole();
  }

  // A superuser passes every grant, and the server-file roles reach the
  // server's files and programs: a role that holds any of them, by its own
  // attribute or as a member of such a role, however far down and whether
  // the grants pass their rights on (INHERIT) or not (a member can always
  // SET ROLE, which a request's set_config('role', ...) does), could take
  // a request's SQL past reading its own data. So the whole tree of the
  // role's memberships is walked, not only the rights it holds at once.
  // Asked at every connection, a new one after a drop too: grants may have
  // changed meanwhile.
  void checkRole() {
    pgsql::Result r = [&] {
      try {
        return conn_.execParams(
            "WITH RECURSIVE up(roleid, path) AS ("
            " SELECT oid, ARRAY[oid] FROM pg_catalog.pg_roles WHERE rolname = current_user"
            " UNION ALL SELECT m.roleid, up.path || m.roleid FROM pg_catalog.pg_auth_members m"
            " JOIN up ON m.member = up.roleid WHERE m.roleid <> ALL (up.path))"
            " SELECT current_user, r.rolname, r.rolsuper,"
            " (SELECT string_agg(quote_literal(p.rolname), ', ' ORDER BY u.n) FROM unnest(up.path[2:cardinality(up.path)-1])"
            " WITH ORDINALITY AS u(oid, n) JOIN pg_catalog.pg_roles p ON p.oid = u.oid)"
            " FROM up JOIN pg_catalog.pg_roles r ON r.oid = up.roleid"
            " WHERE r.rolsuper OR r.rolname IN ('pg_read_server_files', 'pg_write_server_files',"
            " 'pg_execute_server_program')"
            " ORDER BY cardinality(up.path), r.rolsuper DESC, r.rolname LIMIT 1",
            {}, kWithinRequest);
      } catch (const PgError& e) {
        fail(e);
      }
    }();
    if (r.rows() == 0) return;
    const std::string role = r.text(0, 0), found = r.text(0, 1), through = r.text(0, 3);
    const bool super = r.text(0, 2) == "t";
    std::string why;
    if (found == role) {
      why = "is a superuser, which passes every grant";
    } else {
      why = "is a member of " + (super ? "the superuser role '" + found + "'" : found) +
            (through.empty() ? "" : " (through " + through + ")") +
            (super                                       ? ", which passes every grant"
             : found == "pg_execute_server_program"      ? ", which runs programs on the server"
                                                         : ", which reaches the server's files");
    }
    throw DatabaseError("The role '" + role + "' of the database '" + display_ + "' " + why +
                        ": Quorlin runs reports only as a role whose own grants keep a request's SQL to reading "
                        "its database. Connect with a report role (docs/reports.md).");
  }

  bool hasReportsTable() {
    return catalog("SELECT to_regclass($1) IS NOT NULL", {kReportsTable}).text(0, 0) == "t";
  }

  // One statement at a time: a cursor still reading holds the connection.
  void checkFree() const {
    if (reading_) throw DatabaseError("The database '" + display_ + "' is still reading the rows of another statement.");
  }

  [[noreturn]] void lostSnapshot(const PgError& e) {
    if (!e.connectionLost()) fail(e);
    limits::checkpoint();
    throw DatabaseError("The connection to the database '" + display_ +
                        "' was lost while a report read it, and with it the report's snapshot: " + e.what());
  }

  // One statement of the engine's own, outside a transaction of a request;
  // within the snapshot, in a savepoint of its own.
  pgsql::Result catalog(const std::string& sql, const std::vector<pgsql::Param>& params) {
    checkFree();
    if (snapshot_) {
      PgTransaction scope(*this, true);
      try {
        return conn_.execParams(sql, params, kWithinRequest);
      } catch (const PgError& e) {
        lostSnapshot(e);
      }
    }
    try {
      try {
        return conn_.execParams(sql, params, kWithinRequest);
      } catch (const PgError& e) {
        if (!e.connectionLost()) throw;
        reconnect();
        return conn_.execParams(sql, params, kWithinRequest);
      }
    } catch (const PgError& e) {
      fail(e);
    }
  }

  std::string display_;
  bool readOnly_;
  pgsql::Connection conn_;
  bool reading_ = false;
  std::optional<pgsql::Transaction> snapshot_;  // beginRead's transaction, ended before the connection
};

PgTransaction::PgTransaction(PgBackend& backend, bool readOnly) : backend_(backend) { backend.begin(*this, readOnly); }

PgTransaction::~PgTransaction() {
  if (!savepoint_) return;
  try {
    backend_.connection().exec(kUndoSavepoint);
  } catch (...) {
    // A lost connection fails the snapshot's next statement.
  }
}

void PgTransaction::commit() {
  // Writes never run within the snapshot (RequesterDatabase refuses them).
  if (savepoint_) throw std::logic_error("PgTransaction: a commit within the read snapshot");
  tx_->commit();
}

// The rows of one read-only statement through a server-side cursor, fetched
// a batch at a time; the transaction (and with it the cursor and anything
// the statement set) is rolled back when the cursor ends.
class PgCursor final : public Cursor {
 public:
  PgCursor(PgBackend& backend, const std::string& sql, const std::vector<Value>& params) : backend_(backend) {
    // Every parameter goes as text: the server types it by its place.
    std::vector<pgsql::Param> texts;
    for (const Value& v : params) texts.push_back(parameterText(v));
    try {
      tx_.emplace(backend_, true);
      backend_.connection().execParams(std::string("DECLARE ") + kCursorName + " NO SCROLL CURSOR FOR " + sql, texts,
                                       kWithinRequest);
      fetch();
    } catch (const PgError& e) {
      fail(e);
    }
    for (int c = 0; c < batch_.columns(); ++c) {
      columns_.push_back(batch_.columnName(c));
      kinds_.push_back(pgKind(batch_.columnType(c)));
    }
    backend_.setReading(true);
  }
  ~PgCursor() override {
    backend_.setReading(false);
    tx_.reset();
  }
  PgCursor(const PgCursor&) = delete;
  PgCursor& operator=(const PgCursor&) = delete;

  const std::vector<std::string>& columns() const override { return columns_; }
  bool mayHoldBytes(std::size_t column) const override { return kinds_.at(column) == PgKind::Bytes; }

  bool next(std::vector<Cell>& row) override {
    if (next_ == batch_.rows()) {
      if (batch_.rows() < kFetchRows) return false;
      try {
        fetch();
      } catch (const PgError& e) {
        fail(e);
      }
      if (batch_.rows() == 0) return false;
    }
    row.resize(columns_.size());
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      const int column = static_cast<int>(c);
      if (batch_.isNull(next_, column)) row[c] = std::monostate{};
      else row[c] = pgCell(kinds_[c], batch_.text(next_, column));
    }
    ++next_;
    return true;
  }

 private:
  // Each batch carries the time the request has left by then.
  void fetch() {
    std::string sql;
    if (auto left = limits::timeLeft()) sql = "SET LOCAL statement_timeout = " + std::to_string(left->count()) + "; ";
    batch_ = backend_.connection().exec(sql + "FETCH FORWARD " + std::to_string(kFetchRows) + " FROM " + kCursorName,
                                        kWithinRequest);
    next_ = 0;
  }

  PgBackend& backend_;
  std::optional<PgTransaction> tx_;
  pgsql::Result batch_;
  int next_ = 0;
  std::vector<std::string> columns_;
  std::vector<PgKind> kinds_;
};

std::unique_ptr<Cursor> PgBackend::query(const std::string& sql, const std::vector<Value>& params, std::uint64_t) {
  return std::make_unique<PgCursor>(*this, sql, params);
}

}  // namespace

std::unique_ptr<Backend> openPgBackend(const std::string& uri, bool readOnly) {
  return std::make_unique<PgBackend>(uri, readOnly);
}

}  // namespace quorlin::engine
