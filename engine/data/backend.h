// engine/data/backend.h: what a database engine gives the requester's
// database, so one set of rules (requester_db.h) serves SQLite files and
// PostgreSQL databases alike.
//
// A backend knows its dialect: how it finds objects by name, replaces a
// view, confines a request's SQL and types its values. Everything above
// that (which name a request means, how a record source and a where
// condition become one statement, how cells become the engine's values, the
// messages people read) lives in RequesterDatabase and is the same for
// every backend.
//
// Threads: a backend and its cursors belong to one thread at a time, as the
// connection does. Failures: every method throws DatabaseError with the
// database's own message, or a refusal's reason.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/export/export.h"
#include "engine/report/value.h"

namespace quorlin::engine {

class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The database holds no report, table or query of the name asked for.
class MissingObject : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// A value a read refused by its size before reading it whole
// (RequesterDatabase's MeasuredColumns): the column and the value's size
// when the read measured it; an empty column and a size of 0 when the
// database only stopped at a value beyond `limit` (Backend::query's
// largestValue).
class ValueTooLarge : public DatabaseError {
 public:
  ValueTooLarge(std::string column, std::uint64_t bytes, std::uint64_t limit);
  const std::string& column() const { return column_; }
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t limit() const { return limit_; }

 private:
  std::string column_;
  std::uint64_t bytes_, limit_;
};

// How every failure to reach a requester database's server begins (down,
// refusing, or lost and not reached again), the same on every backend: the
// server's loop logs such a database as lost until a request reaches it.
inline constexpr std::string_view kCouldNotConnect = "Could not connect";

// A report whose passes read different data: the database changed while it
// was read, and no single snapshot held it still (RequesterDatabase's
// snapshot). An ordinary failure of the request; the text says what differed
// and why the read could not hold one snapshot.
class DatabaseChanged : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// The refusal of a text that holds more than one SQL statement, the same on
// every backend.
inline constexpr const char* kOneStatementOnly =
    "The request's SQL was refused: only one SQL statement is allowed.";

// One value as a backend reads it: Null, integer, real, text, bytes, a date
// (with the text it was read from) or a Boolean. Texts are dates only as the
// date rule (date_rule.h) says; typed dates arrive as dates.
using Cell = std::variant<std::monostate, std::int64_t, double, std::string, exporting::RawBytes,
                          exporting::RawDate, bool>;

// The engine's value of a cell (a report's field).
Value toValue(const Cell& cell);
// A bound parameter's value as text, for a backend that binds text: numbers
// in the C locale's digits, dates as ISO text ("2024-03-05" or with
// " HH:MM:SS"), Booleans "true" and "false"; nothing for Null.
std::optional<std::string> parameterText(const Value& v);
// The raw export's cell of a cell; `out` keeps its text buffer where it can.
void toRawCell(const Cell& cell, exporting::RawCell& out);

// The rows of one statement, read forward once. Owned by the caller; its
// backend must outlive it, and no other statement runs on the backend while
// it lives.
class Cursor {
 public:
  virtual ~Cursor() = default;
  // The column names, one per column, known before the first row.
  virtual const std::vector<std::string>& columns() const = 0;
  // Puts the next row into `row` (one cell per column) and returns true;
  // false after the last row. Throws DatabaseError (or the request's
  // LimitError when a limit stopped the statement).
  virtual bool next(std::vector<Cell>& row) = 0;
  // Whether column `column` may hold bytes, whose size a read can ask for
  // (Backend::byteLength): any column of SQLite's, which types each value,
  // and PostgreSQL's bytea columns.
  virtual bool mayHoldBytes(std::size_t column) const = 0;
};

enum class ObjectKind { View, TableOrView };

class Backend {
 public:
  virtual ~Backend() = default;

  // The database as messages name it: the file's path, or the URI with its
  // password hidden.
  virtual const std::string& displayName() const = 0;
  // `name` quoted as an identifier in this dialect.
  virtual std::string quoteIdentifier(std::string_view name) const = 0;

  // The stored name of the object `name` of `kind`, letter case ignored
  // (an exact match first); the engine's own tables of the database engine
  // are never found.
  virtual std::optional<std::string> findObject(const std::string& name, ObjectKind kind) = 0;
  // The SELECT text of the existing view `stored`.
  virtual std::string viewSql(const std::string& stored) = 0;
  // Replaces the existing view `stored` with `selectSql` in one transaction;
  // SQL the database refuses leaves the old view as it was.
  virtual void replaceView(const std::string& stored, const std::string& selectSql) = 0;

  // Runs one statement of request SQL, confined to reading this database,
  // with `params` bound to its placeholders parameter(1) .. parameter(n).
  // A text of several statements is refused with kOneStatementOnly. With
  // `largestValue`, a database that reads a value whole before the
  // statement can measure it (SQLite, in a subquery it runs apart, such as
  // one with ORDER BY) stops at a value larger than that, before reading
  // it, with ValueTooLarge; 0 keeps the database's own bound.
  virtual std::unique_ptr<Cursor> query(const std::string& sql, const std::vector<Value>& params = {},
                                        std::uint64_t largestValue = 0) = 0;
  // The placeholder of the n-th parameter (from 1) in this dialect.
  virtual std::string parameter(int n) const = 0;
  // The size in bytes of the value of `column` (a quoted column of a
  // subquery that mayHoldBytes), as an expression of this dialect that
  // does not read a stored BLOB: SQLite's length() (which counts a text's
  // characters), PostgreSQL's octet_length(), both from the value's header.
  virtual std::string byteLength(const std::string& column) const = 0;

  // Begins one read that every statement shares until endRead(), so all of
  // them see the database as it is now while other connections go on
  // writing: "" when the backend holds such a read, else why it cannot hold
  // one without keeping the database's writers waiting (in words a message
  // can carry after "because"). Never nested; no write may run until
  // endRead(). Throws DatabaseError when the read cannot begin.
  virtual std::string beginRead() = 0;
  // Ends the read beginRead() began, whatever it answered. Never throws: a
  // read that cannot end cleanly is let go with its connection's state.
  virtual void endRead() noexcept = 0;

  // The engine's report table (kReportsTable), names matched without regard
  // to letter case: no table holds no reports; saving creates the table.
  virtual std::vector<std::string> reportNames() = 0;
  virtual std::optional<std::string> reportDefinition(const std::string& name) = 0;
  virtual void saveReport(const std::string& name, const std::string& definitionJson) = 0;
  virtual bool deleteReport(const std::string& name) = 0;
};

inline constexpr const char* kReportsTable = "quorlin_reports";

}  // namespace quorlin::engine
