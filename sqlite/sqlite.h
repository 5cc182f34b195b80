// sqlite/sqlite.h: a thin RAII layer over the SQLite C API.
//
// Everything in Quorlin that reads or writes a SQLite file goes through these
// classes: the queue databases and their counter, the client's connections,
// and the report engine's requester databases. The layer knows no schema;
// the queue's tables live in queuedb/. Failures are thrown as DbError carrying SQLite's own message, which callers
// show to people as it stands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace quorlin::sqlite {

// A failure of the database: its text is SQLite's message, prefixed with the
// file name when the file could not be opened. A damaged file's failure
// names the file and what it is for ("The queue database '/srv/q/
// Reportqueue.mdb' is damaged: database disk image is malformed"), wherever
// it was met.
class DbError : public std::runtime_error {
 public:
  DbError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  // SQLite's primary result code (SQLITE_BUSY, SQLITE_CANTOPEN, ...).
  int code() const { return code_; }
  // True when the file is damaged or is no database (SQLITE_CORRUPT,
  // SQLITE_NOTADB): trying again cannot help, unlike a busy file.
  bool damaged() const;

 private:
  int code_;
};

// What a connection's failures call its file: "queue database", "database".
struct FileRole;

// One prepared statement. Owned by the caller; finalised on destruction.
// Bind indexes count from 1, column indexes from 0, as in sqlite3.h.
class Statement {
 public:
  // `role` words the failures of a damaged file; without it the file is
  // called a database. Throws DbError.
  Statement(sqlite3* db, std::string_view sql, std::shared_ptr<const FileRole> role = nullptr);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bindNull(int index);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  // Binds Null for an absent value.
  Statement& bind(int index, const std::optional<std::string>& text);

  // Runs to the next row: true when a row is ready, false when done.
  // Throws DbError on failure (including SQLITE_BUSY after the timeout).
  bool step();
  // Rewinds so the statement can run again; bindings stay.
  void reset();

  int columnCount() const;
  std::string columnName(int column) const;
  bool isNull(int column) const;
  std::int64_t int64(int column) const;
  double real(int column) const;
  std::string text(int column) const;  // "" for Null
  std::optional<std::string> optionalText(int column) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int type(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::shared_ptr<const FileRole> role_;
};

// How a database file is opened. Opening never creates a file, except with
// Create, which only the programs' own files use (the setup tool's queue
// databases, the gateway's store). ReadWrite and Create put the file in WAL
// mode, as the queue databases want; Create also makes a new file one that
// can give its free pages back (auto_vacuum=INCREMENTAL, which SQLite takes
// only before the file has a table: an existing file is left as it is).
// ReadWriteKeepJournal leaves the journal mode as the file's owner set it,
// for databases that belong to someone else (a requester's database).
enum class OpenMode { ReadWrite, ReadOnly, Create, ReadWriteKeepJournal };

// One connection to one database file. Queue databases are opened in WAL mode
// with synchronous=FULL and a busy timeout, so many processes can share them
// and a committed request survives a power loss. Their writers wait for the
// write lock by retrying every 0.2 ms (every 2 ms after the first second)
// rather than with SQLite's own back-off, whose sleeps of up to 100 ms made
// the tail of many callers at once; other databases keep SQLite's.
class Database {
 public:
  // Throws DbError naming the file when it is missing or cannot be opened,
  // and when `path` is empty. `role` is what the file is called when it
  // turns out damaged, at the open or in any later statement ("queue
  // database").
  explicit Database(const std::string& path, OpenMode mode = OpenMode::ReadWrite,
                    int busyTimeoutMs = kDefaultBusyTimeoutMs, std::string_view role = "database");
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  static constexpr int kDefaultBusyTimeoutMs = 10000;

  // Runs one or more statements without results. Throws DbError.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql) { return Statement(db_, sql, role_); }
  // Reads the whole file once and checks its structure (SQLite's quick
  // check: some milliseconds a megabyte), so that damage a statement might
  // pass over unseen (an index that no longer matches its table) fails
  // here. Throws a damaged() DbError saying what the check found.
  void checkIntact();
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // The value of a PRAGMA that answers one integer ("page_count",
  // "freelist_count", "auto_vacuum"). Throws DbError.
  std::int64_t pragmaValue(std::string_view pragma);
  const std::string& path() const { return path_; }
  sqlite3* handle() const { return db_; }

 private:
  struct BusyWait;
  sqlite3* db_ = nullptr;
  std::string path_;
  std::shared_ptr<const FileRole> role_;
  std::unique_ptr<BusyWait> busy_;  // the retrying busy handler's state, when installed
};

// A write transaction begun with BEGIN IMMEDIATE, so a writer takes the write
// lock up front and waits for it under the busy timeout instead of failing at
// its first write. Rolled back on destruction unless commit() was called.
class WriteTransaction {
 public:
  explicit WriteTransaction(Database& db);  // throws DbError
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction();
  void commit();  // throws DbError

 private:
  Database& db_;
  bool done_ = false;
};

// Quotes a text as an SQL identifier ("a""b"), for names that come from outside.
std::string quoteIdentifier(std::string_view name);

}  // namespace quorlin::sqlite
