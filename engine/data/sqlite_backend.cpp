#include "engine/data/sqlite_backend.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>

#include "engine/data/date_rule.h"
#include "engine/limits/limits.h"

namespace quorlin::engine {
namespace {

std::string quoted(const std::string& name) { return sqlite::quoteIdentifier(name); }

// What the request authorizer lets through. `view` is the one view the
// statement may replace; empty for a statement that only reads.
struct Policy {
  std::string view;
  std::string refusal;  // the first thing refused, for the error message
};

bool isSchemaTable(const char* t) {
  return t && (std::strcmp(t, "sqlite_master") == 0 || std::strcmp(t, "sqlite_schema") == 0 ||
               std::strcmp(t, "sqlite_temp_master") == 0);
}

int authorize(void* user, int action, const char* a1, const char* a2, const char* dbName, const char*) {
  auto& p = *static_cast<Policy*>(user);
  auto refuse = [&](std::string why) {
    if (p.refusal.empty()) p.refusal = std::move(why);
    return SQLITE_DENY;
  };
  // Everything must stay inside this one database file.
  if (dbName && std::strcmp(dbName, "main") != 0 && action != SQLITE_CREATE_TEMP_VIEW)
    return refuse("only the request's own database may be used");
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_READ:
      // Table-valued pragma functions (pragma_table_info, ...) are pragmas too.
      if (a1 && std::strncmp(a1, "pragma_", 7) == 0) return refuse("PRAGMA is not allowed");
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      if (a2 && (sqlite3_stricmp(a2, "load_extension") == 0 || sqlite3_stricmp(a2, "fts3_tokenizer") == 0 ||
                 sqlite3_stricmp(a2, "readfile") == 0 || sqlite3_stricmp(a2, "writefile") == 0))
        return refuse(std::string("the function ") + a2 + " is not allowed");
      return SQLITE_OK;
    case SQLITE_CREATE_VIEW:
      if (!p.view.empty() && a1 && sqlite3_stricmp(a1, p.view.c_str()) == 0) return SQLITE_OK;
      return refuse("creating views is not allowed");
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      // Creating the replacement view writes its row of the schema table, and
      // SQLite reports (re)loading its schema as updates of that table. Real
      // writes to the schema table are blocked by the defensive mode.
      if (isSchemaTable(a1) && (!p.view.empty() || action == SQLITE_UPDATE)) return SQLITE_OK;
      return refuse(std::string("changing the table ") + (a1 ? a1 : "?") + " is not allowed");
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      return refuse("ATTACH and DETACH are not allowed");
    case SQLITE_PRAGMA:
      return refuse("PRAGMA is not allowed");
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      return refuse("transaction statements are not allowed");
    default:
      return refuse("only reading is allowed");
  }
}

// Installs the request authorizer on a connection for the guard's lifetime.
class AuthorizerGuard {
 public:
  AuthorizerGuard(sqlite3* db, Policy& policy) : db_(db) { sqlite3_set_authorizer(db_, authorize, &policy); }
  ~AuthorizerGuard() { sqlite3_set_authorizer(db_, nullptr, nullptr); }
  AuthorizerGuard(const AuthorizerGuard&) = delete;
  AuthorizerGuard& operator=(const AuthorizerGuard&) = delete;

 private:
  sqlite3* db_;
};

[[noreturn]] void refused(const Policy& p, const std::string& sqliteMessage) {
  if (!p.refusal.empty())
    throw DatabaseError("The request's SQL was refused: " + p.refusal + ".");
  throw DatabaseError(sqliteMessage);
}

// Prepares `sql` under `policy`, insisting on exactly one statement.
sqlite::Statement prepareChecked(sqlite::Database& db, const std::string& sql, Policy& policy) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db.handle(), sql.c_str(), static_cast<int>(sql.size()), &raw, &tail);
  std::string message = sqlite3_errmsg(db.handle());
  sqlite3_finalize(raw);
  if (rc != SQLITE_OK) refused(policy, message);
  // Whatever follows must be blanks, semicolons or comments.
  if (tail && *tail) {
    sqlite3_stmt* next = nullptr;
    rc = sqlite3_prepare_v2(db.handle(), tail, -1, &next, nullptr);
    bool more = rc != SQLITE_OK || next != nullptr;
    sqlite3_finalize(next);
    if (more) {
      policy.refusal.clear();
      throw DatabaseError(kOneStatementOnly);
    }
  }
  try {
    return db.prepare(sql);
  } catch (const sqlite::DbError& e) {
    refused(policy, e.what());
  }
}

// SQLite's bound on one value (SQLITE_LIMIT_LENGTH) lowered for a
// statement's life: SQLite checks it before it reads a value, so a value
// beyond it is never read.
class ValueBound {
 public:
  ValueBound(sqlite3* db, std::uint64_t largest) : db_(largest ? db : nullptr) {
    if (db_)
      previous_ = sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, static_cast<int>(std::min<std::uint64_t>(largest, INT_MAX)));
  }
  ~ValueBound() {
    if (db_) sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, previous_);
  }
  ValueBound(const ValueBound&) = delete;
  ValueBound& operator=(const ValueBound&) = delete;

 private:
  sqlite3* db_;
  int previous_ = 0;
};

// The rows of one statement. When it carries request SQL it keeps the
// request authorizer installed for as long as it steps, since SQLite may
// prepare it again (after a change of the schema) while it runs, and the
// value bound it was asked for.
class SqliteCursor final : public Cursor {
 public:
  explicit SqliteCursor(sqlite::Statement st) : st_(std::move(st)) { describe(); }
  SqliteCursor(sqlite::Database& db, const std::string& sql, const std::vector<Value>& params,
               std::uint64_t largestValue)
      : policy_(std::make_unique<Policy>()),
        guard_(std::make_unique<AuthorizerGuard>(db.handle(), *policy_)),
        bound_(std::make_unique<ValueBound>(db.handle(), largestValue)),
        largestValue_(largestValue),
        st_(prepareChecked(db, sql, *policy_)) {
    for (std::size_t i = 0; i < params.size(); ++i) bindValue(static_cast<int>(i) + 1, params[i]);
    describe();
  }

  const std::vector<std::string>& columns() const override { return columns_; }
  bool mayHoldBytes(std::size_t) const override { return true; }

  bool next(std::vector<Cell>& row) override {
    try {
      if (!st_.step()) return false;
    } catch (const sqlite::DbError& e) {
      limits::checkpoint();
      if (e.code() == SQLITE_TOOBIG && largestValue_) throw ValueTooLarge({}, 0, largestValue_);
      if (policy_) refused(*policy_, e.what());
      throw DatabaseError(e.what());
    }
    sqlite3_stmt* h = st_.handle();
    row.resize(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const int c = static_cast<int>(i);
      Cell& cell = row[i];
      switch (sqlite3_column_type(h, c)) {
        case SQLITE_INTEGER:
          cell = static_cast<std::int64_t>(sqlite3_column_int64(h, c));
          break;
        case SQLITE_FLOAT:
          cell = sqlite3_column_double(h, c);
          break;
        case SQLITE_TEXT: {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(h, c));
          std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(h, c)));
          if (auto date = storedDate(text, dateColumn_[i])) cell = exporting::RawDate{*date, std::string(text)};
          else if (auto* s = std::get_if<std::string>(&cell)) s->assign(text);  // keeps the buffer of the last row
          else cell.emplace<std::string>(text);
          break;
        }
        case SQLITE_BLOB: {
          const auto* p = static_cast<const char*>(sqlite3_column_blob(h, c));
          cell = exporting::RawBytes{std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(h, c)))};
          break;
        }
        default:
          cell = std::monostate{};
      }
    }
    return true;
  }

 private:
  // Whole numbers bind as integers, so that they equal an INTEGER column's
  // values by type as well; dates bind as the ISO text they are stored as.
  void bindValue(int index, const Value& v) {
    if (const auto* d = std::get_if<double>(&v)) {
      if (std::isfinite(*d) && *d == std::trunc(*d) && std::fabs(*d) < 9.0e15)
        st_.bind(index, static_cast<std::int64_t>(*d));
      else st_.bind(index, *d);
    } else if (const auto* b = std::get_if<bool>(&v)) {
      st_.bind(index, std::int64_t{*b ? 1 : 0});
    } else if (auto text = parameterText(v)) {
      st_.bind(index, std::string_view(*text));
    } else {
      st_.bindNull(index);
    }
  }

  void describe() {
    dateColumn_ = dateColumns(st_);
    for (int c = 0; c < st_.columnCount(); ++c) columns_.push_back(st_.columnName(c));
  }

  std::unique_ptr<Policy> policy_;
  std::unique_ptr<AuthorizerGuard> guard_;
  std::unique_ptr<ValueBound> bound_;
  std::uint64_t largestValue_ = 0;
  sqlite::Statement st_;
  std::vector<std::string> columns_;
  std::vector<bool> dateColumn_;
};

// SQLite calls this every kProgressSteps virtual machine steps of any
// statement on the connection; a nonzero answer interrupts the statement, so
// a query that never ends (a recursive CTE in a where text or a rewritten
// view) stops at the request's limits or once the request is cancelled.
constexpr int kProgressSteps = 1000;

class SqliteBackend final : public Backend {
 public:
  SqliteBackend(const std::string& path, bool readOnly)
      : db_(path, readOnly ? sqlite::OpenMode::ReadOnly : sqlite::OpenMode::ReadWriteKeepJournal) {
    // Defence in depth: even a refused-but-buggy path cannot attach files or
    // rewrite the schema table directly.
    sqlite3_limit(db_.handle(), SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_db_config(db_.handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_.handle(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_progress_handler(db_.handle(), kProgressSteps, limits::interruptQuery, nullptr);
  }

  const std::string& displayName() const override { return db_.path(); }
  std::string quoteIdentifier(std::string_view name) const override { return sqlite::quoteIdentifier(name); }

  std::optional<std::string> findObject(const std::string& name, ObjectKind kind) override {
    return guarded([&]() -> std::optional<std::string> {
      auto st = db_.prepare(kind == ObjectKind::View
                                ? "SELECT name FROM sqlite_master WHERE type = 'view' AND name = ?1 COLLATE NOCASE "
                                  "ORDER BY name = ?1 DESC"
                                : "SELECT name FROM sqlite_master WHERE type IN ('table', 'view') AND name = ?1 "
                                  "COLLATE NOCASE AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name = ?1 DESC");
      st.bind(1, std::string_view(name));
      if (!st.step()) return std::nullopt;
      return st.text(0);
    });
  }

  std::string viewSql(const std::string& stored) override {
    const std::string sql = guarded([&] {
      auto st = db_.prepare("SELECT sql FROM sqlite_master WHERE type = 'view' AND name = ?1");
      st.bind(1, std::string_view(stored));
      return st.step() ? st.text(0) : std::string();
    });
    // The stored text is "CREATE VIEW name [(columns)] AS select": skip to the
    // first AS that stands outside quotes and brackets.
    char quote = 0;
    int depth = 0;
    for (std::size_t i = 0; i + 2 < sql.size(); ++i) {
      char c = sql[i];
      if (quote) {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '"' || c == '\'' || c == '`') quote = c;
      else if (c == '[') quote = ']';
      else if (c == '(') ++depth;
      else if (c == ')') --depth;
      else if (depth == 0 && (c == 'A' || c == 'a') && (sql[i + 1] == 'S' || sql[i + 1] == 's') && i > 0 &&
               std::isspace(static_cast<unsigned char>(sql[i - 1])) &&
               std::isspace(static_cast<unsigned char>(sql[i + 2]))) {
        std::size_t b = sql.find_first_not_of(" \t\r\n", i + 2);
        return b == std::string::npos ? std::string() : sql.substr(b);
      }
    }
    return sql;
  }

  void replaceView(const std::string& stored, const std::string& selectSql) override {
    // SQLite keeps the statement that made the view word for word: a view
    // made from this very text is left alone (no commit, and no change of
    // the schema, which would make the site's connections prepare their
    // statements again).
    const std::string create = "CREATE VIEW " + quoted(stored) + " AS " + selectSql;
    const bool same = guarded([&] {
      auto st = db_.prepare("SELECT sql = ?2 FROM sqlite_master WHERE type = 'view' AND name = ?1");
      st.bind(1, std::string_view(stored));
      st.bind(2, std::string_view(create));
      return st.step() && st.int64(0) == 1;
    });
    if (same) return;
    try {
      sqlite::WriteTransaction tx(db_);
      db_.exec("DROP VIEW " + quoted(stored));
      {
        Policy policy{stored, {}};
        AuthorizerGuard guard(db_.handle(), policy);
        auto made = prepareChecked(db_, create, policy);
        try {
          made.step();
        } catch (const sqlite::DbError& e) {
          refused(policy, e.what());
        }
      }
      {
        // SQLite accepts a view over a missing table; reading it shows the fault
        // now, not when the report runs.
        Policy policy;
        AuthorizerGuard guard(db_.handle(), policy);
        prepareChecked(db_, "SELECT * FROM " + quoted(stored), policy);
      }
      tx.commit();
    } catch (const sqlite::DbError& e) {
      limits::checkpoint();
      throw DatabaseError(e.what());
    }
  }

  std::string parameter(int n) const override { return "?" + std::to_string(n); }

  std::unique_ptr<Cursor> query(const std::string& sql, const std::vector<Value>& params,
                                std::uint64_t largestValue) override {
    // SQLite rolls a transaction back by itself after some failures (a full
    // disk, an I/O error): the statements after it would read the database
    // anew, so the request stops instead.
    if (inRead_ && sqlite3_get_autocommit(db_.handle()))
      throw DatabaseError("The read of database '" + db_.path() +
                          "' ended before the report was read whole, after a failure of the database.");
    return std::make_unique<SqliteCursor>(db_, sql, params, largestValue);
  }

  // In WAL mode a read transaction is a snapshot that costs writers
  // nothing: they append to the log while it reads the pages as they were
  // (the log only grows past the pages it still needs until it ends). Under
  // a rollback journal a reader holds the file's shared lock, and a writer
  // can commit only once every reader has let go, so a read held over a
  // whole report would keep the site's writers waiting for as long as the
  // report prints (and fail them at their busy timeout); there each
  // statement reads on its own, as it always has.
  std::string beginRead() override {
    return guarded([&]() -> std::string {
      std::string mode;
      {
        auto st = db_.prepare("PRAGMA journal_mode");
        if (st.step()) mode = st.text(0);
      }
      for (char& ch : mode) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (mode != "wal")
        return "the database keeps a rollback journal (journal mode " + mode +
               "), under which a read held across the report would keep the site's writers waiting; in WAL mode "
               "(PRAGMA journal_mode=WAL, set once on the file) every report reads one snapshot";
      db_.exec("BEGIN");
      try {
        // The snapshot is taken at the first read, not at BEGIN.
        db_.prepare("SELECT count(*) FROM sqlite_master").step();
      } catch (...) {
        rollBack();
        throw;
      }
      inRead_ = true;
      return {};
    });
  }

  void endRead() noexcept override {
    if (!inRead_) return;
    inRead_ = false;
    rollBack();
  }
  std::string byteLength(const std::string& column) const override { return "length(" + column + ")"; }

  std::vector<std::string> reportNames() override {
    return guarded([&] {
      std::vector<std::string> names;
      if (!hasReportsTable()) return names;
      auto st = db_.prepare(std::string("SELECT name FROM ") + kReportsTable + " ORDER BY name COLLATE NOCASE");
      while (st.step()) names.push_back(st.text(0));
      return names;
    });
  }

  std::optional<std::string> reportDefinition(const std::string& name) override {
    return guarded([&]() -> std::optional<std::string> {
      if (!hasReportsTable()) return std::nullopt;
      auto st = db_.prepare(std::string("SELECT definition FROM ") + kReportsTable + " WHERE name = ?1 COLLATE NOCASE");
      st.bind(1, std::string_view(name));
      if (!st.step()) return std::nullopt;
      return st.text(0);
    });
  }

  void saveReport(const std::string& name, const std::string& definitionJson) override {
    guarded([&] {
      sqlite::WriteTransaction tx(db_);
      db_.exec(std::string("CREATE TABLE IF NOT EXISTS ") + kReportsTable +
               " (name TEXT PRIMARY KEY COLLATE NOCASE, definition TEXT NOT NULL)");
      auto st = db_.prepare(std::string("INSERT INTO ") + kReportsTable +
                            " (name, definition) VALUES (?1, ?2) ON CONFLICT(name) DO UPDATE SET "
                            "name = excluded.name, definition = excluded.definition");
      st.bind(1, std::string_view(name)).bind(2, std::string_view(definitionJson));
      st.step();
      tx.commit();
    });
  }

  bool deleteReport(const std::string& name) override {
    return guarded([&] {
      if (!hasReportsTable()) return false;
      auto st = db_.prepare(std::string("DELETE FROM ") + kReportsTable + " WHERE name = ?1 COLLATE NOCASE");
      st.bind(1, std::string_view(name));
      st.step();
      return db_.changes() > 0;
    });
  }

 private:
  bool hasReportsTable() {
    auto st = db_.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE");
    st.bind(1, std::string_view(kReportsTable));
    return st.step();
  }

  // Runs the engine's own statements, their failures as DatabaseError.
  template <typename F>
  auto guarded(F&& f) -> decltype(f()) {
    try {
      return f();
    } catch (const sqlite::DbError& e) {
      throw DatabaseError(e.what());
    }
  }

  // Ends the connection's transaction, if it still has one; a read has
  // nothing to keep.
  void rollBack() noexcept {
    if (!sqlite3_get_autocommit(db_.handle())) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }

  sqlite::Database db_;
  bool inRead_ = false;  // a read transaction of beginRead() is open
};

}  // namespace

std::unique_ptr<Backend> openSqliteBackend(const std::string& path, bool readOnly) {
  try {
    return std::make_unique<SqliteBackend>(path, readOnly);
  } catch (const sqlite::DbError& e) {
    throw DatabaseError(e.what());
  }
}

std::unique_ptr<Cursor> sqliteCursor(sqlite::Statement statement) {
  return std::make_unique<SqliteCursor>(std::move(statement));
}

}  // namespace quorlin::engine
