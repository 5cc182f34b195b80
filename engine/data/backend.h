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
  // A text of several statements is refused with kOneStatementOnly.
  virtual std::unique_ptr<Cursor> query(const std::string& sql, const std::vector<Value>& params = {}) = 0;
  // The placeholder of the n-th parameter (from 1) in this dialect.
  virtual std::string parameter(int n) const = 0;

  // The engine's report table (kReportsTable), names matched without regard
  // to letter case: no table holds no reports; saving creates the table.
  virtual std::vector<std::string> reportNames() = 0;
  virtual std::optional<std::string> reportDefinition(const std::string& name) = 0;
  virtual void saveReport(const std::string& name, const std::string& definitionJson) = 0;
  virtual bool deleteReport(const std::string& name) = 0;
};

inline constexpr const char* kReportsTable = "quorlin_reports";

}  // namespace quorlin::engine
