// engine/data/requester_db.h: the database a report request names.
//
// A requester's database is an existing SQLite file. Its saved queries are
// views; its reports are JSON definitions in the engine's own table
// `quorlin_reports`. Object names match without regard to letter case.
// SQL that arrives with a request (a query's new text, a where condition)
// runs under an authorizer that lets it read this database and replace the
// one named view, nothing else: no ATTACH, no PRAGMA, no writes to tables,
// no extensions. Every failure is a DatabaseError with a message for people.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/data/raw_rows.h"
#include "engine/data/row_store.h"
#include "engine/report/value.h"
#include "sqlite/sqlite.h"

namespace quorlin::engine {

class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The rows of a record source, read into memory for sorting and grouping.
struct RowSet {
  std::vector<std::string> columns;
  RowStore rows;
};

inline constexpr const char* kReportsTable = "quorlin_reports";

// ReadOnly is for callers that only read (the export tool): the connection
// itself refuses every write, so the file stays as it was.
enum class DatabaseAccess { ReadWrite, ReadOnly };

class RequesterDatabase {
 public:
  // Opens the file; never creates it, nor changes its journal mode. Throws
  // DatabaseError naming the path when the file is missing or is not a
  // database.
  explicit RequesterDatabase(const std::string& path, DatabaseAccess access = DatabaseAccess::ReadWrite);

  const std::string& path() const { return db_.path(); }

  // The stored name of the view `name` (letter case ignored), if there is one.
  std::optional<std::string> findView(const std::string& name);
  // The SELECT text of an existing view. Throws when there is no such view.
  std::string viewSql(const std::string& name);
  // Replaces the view's SELECT in one transaction. Refused or invalid SQL
  // leaves the old view as it was and throws with SQLite's message (or the
  // refusal's reason). Throws when the view does not exist.
  void replaceView(const std::string& name, const std::string& selectSql);

  // Stored report names in name order.
  std::vector<std::string> reportNames();
  // The definition text of a report, if the database holds it.
  std::optional<std::string> reportDefinition(const std::string& name);
  // Stores or replaces a definition (creating the engine's table when missing).
  void saveReport(const std::string& name, const std::string& definitionJson);
  // Removes a stored report; false when there was none.
  bool deleteReport(const std::string& name);

  // Rows of `recordSource` (a table or view name, or a SELECT statement),
  // filtered by `whereCondition` (without WHERE; "" for none). The condition
  // runs under the request authorizer. Texts become dates by the date rule
  // (date_rule.h).
  RowSet selectRows(const std::string& recordSource, const std::string& whereCondition);

  // Every row of the table or view `name`, for the raw export. The rows read
  // this connection: this object must outlive them. Throws when there is no
  // such table or view.
  RawRows selectAll(const std::string& name);
  // The stored name of a table or view, if there is one.
  std::optional<std::string> findTableOrView(const std::string& name);
  // The stored name of a table or view; throws DatabaseError naming `name`
  // and the database when there is none.
  std::string tableOrView(const std::string& name);

  sqlite::Database& connection() { return db_; }

 private:
  sqlite::Database db_;
};

}  // namespace quorlin::engine
