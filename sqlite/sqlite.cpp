#include "sqlite/sqlite.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <utility>

namespace quorlin::sqlite {

struct FileRole {
  std::string role;  // "queue database"
  std::string path;  // as the opener named the file
};

namespace {

bool isDamage(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

// The failure `rc` with SQLite's `message`; a damaged file's names the file
// and its role, so every caller up to the person reading it can tell damage
// from contention.
DbError errorOf(sqlite3* db, int rc, const FileRole* role, const std::string& message) {
  const int code = rc & 0xff;
  if (!isDamage(code)) return DbError(message, code);
  const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
  const std::string path = role ? role->path : file ? file : "";
  return DbError("The " + (role ? role->role : std::string("database")) + " '" + path + "' is damaged: " + message,
                 code);
}

[[noreturn]] void fail(sqlite3* db, int rc, const FileRole* role) {
  throw errorOf(db, rc, role, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

void check(sqlite3* db, int rc, const FileRole* role) {
  if (rc != SQLITE_OK) fail(db, rc, role);
}

}  // namespace

bool DbError::damaged() const { return isDamage(code_); }

Statement::Statement(sqlite3* db, std::string_view sql, std::shared_ptr<const FileRole> role)
    : db_(db), role_(std::move(role)) {
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    fail(db, rc, role_.get());
  }
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_), role_(std::move(other.role_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
    role_ = std::move(other.role_);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bindNull(int index) {
  check(db_, sqlite3_bind_null(stmt_, index), role_.get());
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  check(db_, sqlite3_bind_int64(stmt_, index, value), role_.get());
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check(db_, sqlite3_bind_double(stmt_, index, value), role_.get());
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  check(db_, sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                               SQLITE_TRANSIENT), role_.get());
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bindNull(index);
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The statement must be reset before it can run again; keep the message first.
  DbError error = errorOf(db_, rc, role_.get(), sqlite3_errmsg(db_));
  sqlite3_reset(stmt_);
  throw error;
}

// The result is ignored because sqlite3_reset only repeats the error of the last step, which
// step() has already thrown.
void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::columnCount() const { return sqlite3_column_count(stmt_); }

std::string Statement::columnName(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? name : "";
}

bool Statement::isNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::text(int column) const {
  // The text is fetched before its size: this call may convert the value to UTF-8, and
  // sqlite3_column_bytes then counts the converted bytes. Using that count keeps embedded NULs.
  const auto* p = sqlite3_column_text(stmt_, column);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::optionalText(int column) const {
  if (isNull(column)) return std::nullopt;
  return text(column);
}

int Statement::type(int column) const { return sqlite3_column_type(stmt_, column); }

// SQLite keeps a raw pointer to this state, so it lives on the heap: moving a Database moves the
// owner but not the address.
struct Database::BusyWait {
  std::chrono::milliseconds timeout;
  std::chrono::steady_clock::time_point start;

  // SQLite calls this with the number of earlier calls for the same lock, so count 0 restarts the
  // clock for each new wait. Returning 0 gives up, and the blocked call fails with SQLITE_BUSY.
  // With a timeout of 10000 ms it sleeps 200 µs a time during the first second, then 2 ms a time
  // until 10 s have passed; a timeout of 0 gives up on the first call.
  static int retry(void* self, int count) {
    auto& wait = *static_cast<BusyWait*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) wait.start = now;
    const auto waited = now - wait.start;
    if (waited >= wait.timeout) return 0;
    std::this_thread::sleep_for(waited < std::chrono::seconds(1) ? std::chrono::microseconds(200)
                                                                 : std::chrono::microseconds(2000));
    return 1;
  }
};

Database::Database(const std::string& path, OpenMode mode, int busyTimeoutMs, std::string_view role)
    : path_(path), role_(std::make_shared<const FileRole>(FileRole{std::string(role), path})) {
  // SQLite takes an empty name for a private temporary database: a request or
  // a setting with no path would seem to open, and name nothing.
  if (path.empty()) throw DbError("Could not open database '': no file is named.", SQLITE_CANTOPEN);
  int flags = SQLITE_OPEN_FULLMUTEX;
  switch (mode) {
    case OpenMode::ReadWrite:
    case OpenMode::ReadWriteKeepJournal: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    case OpenMode::Create: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
  }
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = "Could not open database '" + path + "': " +
                          (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    sqlite3_close(db_);
    db_ = nullptr;
    throw DbError(message, rc & 0xff);
  }
  sqlite3_extended_result_codes(db_, 0);
  // QUORLIN_SQLITE_BUSY=backoff brings SQLite's own back-off back, for the
  // benchmark that compares the two; nothing else sets it.
  const char* busy = std::getenv("QUORLIN_SQLITE_BUSY");
  const bool sqliteBackoff = busy && std::string_view(busy) == "backoff";
  if ((mode == OpenMode::ReadWrite || mode == OpenMode::Create) && !sqliteBackoff) {
    busy_ = std::make_unique<BusyWait>(BusyWait{std::chrono::milliseconds(busyTimeoutMs), {}});
    sqlite3_busy_handler(db_, &BusyWait::retry, busy_.get());
  } else {
    sqlite3_busy_timeout(db_, busyTimeoutMs);
  }
  try {
    // Before the journal mode, whose change writes the new file's first page.
    if (mode == OpenMode::Create) exec("PRAGMA auto_vacuum=INCREMENTAL");
    // A file that is not a database fails here, at the first read.
    if (mode == OpenMode::ReadWrite || mode == OpenMode::Create) exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("PRAGMA foreign_keys=ON");
    prepare("SELECT count(*) FROM sqlite_master").step();
  } catch (const DbError& e) {
    sqlite3_close(db_);
    db_ = nullptr;
    if (e.damaged()) throw;  // names the file already
    throw DbError("Could not open database '" + path + "': " + e.what(), e.code());
  }
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      path_(std::move(other.path_)),
      role_(std::move(other.role_)),
      busy_(std::move(other.busy_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
    role_ = std::move(other.role_);
    busy_ = std::move(other.busy_);
  }
  return *this;
}

Database::~Database() { sqlite3_close(db_); }


void Database::exec(std::string_view sql) {
  std::string copy(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, copy.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw errorOf(db_, rc, role_.get(), message);
  }
}

void Database::checkIntact() {
  // At most a few findings: enough to say what is wrong, never a flood.
  auto st = prepare("PRAGMA quick_check(5)");
  std::string found;
  try {
    while (st.step()) {
      // A finding may span lines, the first naming the schema ("*** in
      // database main ***").
      std::istringstream lines(st.text(0));
      for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line == "ok" || line.rfind("*** in database", 0) == 0) continue;
        found += (found.empty() ? "" : "; ") + line;
      }
    }
  } catch (const DbError& e) {
    // The check may stop at damage it cannot read past, after its findings.
    if (!e.damaged() || found.empty()) throw;
  }
  if (!found.empty()) throw errorOf(db_, SQLITE_CORRUPT, role_.get(), found);
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

std::int64_t Database::pragmaValue(std::string_view pragma) {
  auto st = prepare("PRAGMA " + std::string(pragma));
  if (!st.step()) throw DbError("PRAGMA " + std::string(pragma) + " gave no value.", SQLITE_ERROR);
  return st.int64(0);
}

// If BEGIN fails the constructor throws, the destructor never runs and no ROLLBACK is sent for a
// transaction that was not begun.
WriteTransaction::WriteTransaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

WriteTransaction::~WriteTransaction() {
  if (!done_) {
    try {
      db_.exec("ROLLBACK");
    } catch (const DbError&) {
      // Nothing more can be done; SQLite rolls back on close anyway.
    }
  }
}

void WriteTransaction::commit() {
  db_.exec("COMMIT");
  // Set only after COMMIT has succeeded. A COMMIT that throws, for instance on a busy file, leaves
  // done_ false, so the destructor rolls back.
  done_ = true;
}

std::string quoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace quorlin::sqlite
