#include "engine/data/requester_db.h"

#include <sqlite3.h>

#include <cctype>
#include <cstring>
#include <memory>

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
  AuthorizerGuard(sqlite::Database& db, Policy& policy) : db_(db.handle()) {
    sqlite3_set_authorizer(db_, authorize, &policy);
  }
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
      throw DatabaseError("The request's SQL was refused: only one SQL statement is allowed.");
    }
  }
  try {
    return db.prepare(sql);
  } catch (const sqlite::DbError& e) {
    refused(policy, e.what());
  }
}

bool looksLikeSelect(const std::string& source) {
  std::size_t i = 0;
  while (i < source.size() && (std::isspace(static_cast<unsigned char>(source[i])) || source[i] == '(')) ++i;
  auto word = [&](const char* w) {
    std::size_t n = std::strlen(w);
    return source.size() >= i + n && sqlite3_strnicmp(source.c_str() + i, w, static_cast<int>(n)) == 0 &&
           (source.size() == i + n || !std::isalnum(static_cast<unsigned char>(source[i + n])));
  };
  return word("select") || word("with") || word("values");
}

Value columnValue(const sqlite::Statement& st, int column, bool dateColumn) {
  switch (st.type(column)) {
    case SQLITE_NULL: return Value{};
    case SQLITE_INTEGER: return Value{static_cast<double>(st.int64(column))};
    case SQLITE_FLOAT: return Value{st.real(column)};
    case SQLITE_BLOB: {
      // Kept whole for an image control; a text box shows kBinaryDataText.
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st.handle(), column));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st.handle(), column));
      return Value{pages::Bytes{std::make_shared<const std::string>(p ? p : "", n)}};
    }
    default: {
      std::string text = st.text(column);
      if (auto d = storedDate(text, dateColumn)) return Value{*d};
      return Value{std::move(text)};
    }
  }
}

// SQLite calls this every kProgressSteps virtual machine steps of any
// statement on the connection; a nonzero answer interrupts the statement, so
// a query that never ends (a recursive CTE in a where text or a rewritten
// view) stops at the request's limits or once the request is cancelled.
constexpr int kProgressSteps = 1000;

}  // namespace

RequesterDatabase::RequesterDatabase(const std::string& path, DatabaseAccess access) try
    : db_(path, access == DatabaseAccess::ReadOnly ? sqlite::OpenMode::ReadOnly : sqlite::OpenMode::ReadWriteKeepJournal) {
  // Defence in depth: even a refused-but-buggy path cannot attach files or
  // rewrite the schema table directly.
  sqlite3_limit(db_.handle(), SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_db_config(db_.handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db_.handle(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_progress_handler(db_.handle(), kProgressSteps, limits::interruptQuery, nullptr);
} catch (const sqlite::DbError& e) {
  throw DatabaseError(e.what());
}

std::optional<std::string> RequesterDatabase::findView(const std::string& name) {
  auto st = db_.prepare("SELECT name FROM sqlite_master WHERE type = 'view' AND name = ?1 COLLATE NOCASE");
  st.bind(1, std::string_view(name));
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

std::optional<std::string> RequesterDatabase::findTableOrView(const std::string& name) {
  auto st = db_.prepare(
      "SELECT name FROM sqlite_master WHERE type IN ('table', 'view') AND name = ?1 COLLATE NOCASE "
      "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
  st.bind(1, std::string_view(name));
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

std::string RequesterDatabase::tableOrView(const std::string& name) {
  auto stored = findTableOrView(name);
  if (!stored) throw DatabaseError("The table or query '" + name + "' does not exist in database '" + path() + "'.");
  return *stored;
}

std::string RequesterDatabase::viewSql(const std::string& name) {
  auto st = db_.prepare("SELECT sql FROM sqlite_master WHERE type = 'view' AND name = ?1 COLLATE NOCASE");
  st.bind(1, std::string_view(name));
  if (!st.step())
    throw DatabaseError("The query '" + name + "' does not exist in database '" + path() + "'.");
  // The stored text is "CREATE VIEW name [(columns)] AS select": skip to the
  // first AS that stands outside quotes and brackets.
  const std::string sql = st.text(0);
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

void RequesterDatabase::replaceView(const std::string& name, const std::string& selectSql) {
  auto stored = findView(name);
  if (!stored) throw DatabaseError("The query '" + name + "' does not exist in database '" + path() + "'.");
  try {
    sqlite::WriteTransaction tx(db_);
    db_.exec("DROP VIEW " + quoted(*stored));
    {
      Policy policy{*stored, {}};
      AuthorizerGuard guard(db_, policy);
      auto create = prepareChecked(db_, "CREATE VIEW " + quoted(*stored) + " AS " + selectSql, policy);
      try {
        create.step();
      } catch (const sqlite::DbError& e) {
        refused(policy, e.what());
      }
    }
    {
      // SQLite accepts a view over a missing table; reading it shows the fault
      // now, not when the report runs.
      Policy policy;
      AuthorizerGuard guard(db_, policy);
      prepareChecked(db_, "SELECT * FROM " + quoted(*stored), policy);
    }
    tx.commit();
  } catch (const sqlite::DbError& e) {
    limits::checkpoint();
    throw DatabaseError(e.what());
  }
}

std::vector<std::string> RequesterDatabase::reportNames() {
  std::vector<std::string> names;
  if (!findTableOrView(kReportsTable)) return names;
  auto st = db_.prepare(std::string("SELECT name FROM ") + kReportsTable + " ORDER BY name COLLATE NOCASE");
  while (st.step()) names.push_back(st.text(0));
  return names;
}

std::optional<std::string> RequesterDatabase::reportDefinition(const std::string& name) {
  if (!findTableOrView(kReportsTable)) return std::nullopt;
  auto st = db_.prepare(std::string("SELECT definition FROM ") + kReportsTable + " WHERE name = ?1 COLLATE NOCASE");
  st.bind(1, std::string_view(name));
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

void RequesterDatabase::saveReport(const std::string& name, const std::string& definitionJson) {
  try {
    sqlite::WriteTransaction tx(db_);
    db_.exec(std::string("CREATE TABLE IF NOT EXISTS ") + kReportsTable +
             " (name TEXT PRIMARY KEY COLLATE NOCASE, definition TEXT NOT NULL)");
    auto st = db_.prepare(std::string("INSERT INTO ") + kReportsTable +
                          " (name, definition) VALUES (?1, ?2) ON CONFLICT(name) DO UPDATE SET "
                          "name = excluded.name, definition = excluded.definition");
    st.bind(1, std::string_view(name)).bind(2, std::string_view(definitionJson));
    st.step();
    tx.commit();
  } catch (const sqlite::DbError& e) {
    throw DatabaseError("Could not store the report '" + name + "' in database '" + path() + "': " + e.what());
  }
}

bool RequesterDatabase::deleteReport(const std::string& name) {
  if (!findTableOrView(kReportsTable)) return false;
  auto st = db_.prepare(std::string("DELETE FROM ") + kReportsTable + " WHERE name = ?1 COLLATE NOCASE");
  st.bind(1, std::string_view(name));
  st.step();
  return db_.changes() > 0;
}

RowSet RequesterDatabase::selectRows(const std::string& recordSource, const std::string& whereCondition) {
  std::string from;
  if (looksLikeSelect(recordSource)) {
    from = "(" + recordSource + ")";
  } else {
    from = quoted(tableOrView(recordSource));
  }
  std::string sql = "SELECT * FROM " + from;
  bool blank = whereCondition.find_first_not_of(" \t\r\n") == std::string::npos;
  // The parentheses keep the condition one expression: "a OR b" stays whole,
  // and a ")" in it is a syntax error rather than a way out.
  if (!blank) sql += " WHERE (\n" + whereCondition + "\n)";
  Policy policy;
  AuthorizerGuard guard(db_, policy);
  auto st = prepareChecked(db_, sql, policy);
  RowSet out;
  const int n = st.columnCount();
  const std::vector<bool> dateColumn = dateColumns(st);
  for (int c = 0; c < n; ++c) out.columns.push_back(st.columnName(c));
  try {
    while (st.step()) {
      std::vector<Value> row;
      row.reserve(static_cast<std::size_t>(n));
      for (int c = 0; c < n; ++c) row.push_back(columnValue(st, c, dateColumn[static_cast<std::size_t>(c)]));
      out.rows.push_back(std::move(row));
      limits::checkpoint();
    }
  } catch (const sqlite::DbError& e) {
    limits::checkpoint();
    refused(policy, e.what());
  }
  return out;
}

RawRows RequesterDatabase::selectAll(const std::string& name) {
  return RawRows(db_.prepare("SELECT * FROM " + quoted(tableOrView(name))));
}

}  // namespace quorlin::engine
