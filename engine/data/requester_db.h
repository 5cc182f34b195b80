// engine/data/requester_db.h: the database a report request names.
//
// A requester's database is an existing SQLite file, or a PostgreSQL
// database named by a postgresql:// URI (docs/reports.md). Its saved
// queries are views; its reports are JSON definitions in the engine's own
// table `quorlin_reports`. Object names match without regard to letter case.
// SQL that arrives with a request (a query's new text, a where condition)
// is confined to reading this database and replacing the one named view:
// on SQLite by an authorizer (no ATTACH, no PRAGMA, no writes to tables, no
// extensions), on PostgreSQL by the role's own grants, read-only
// transactions and a refusal of roles that are or may become a superuser
// or a reader of the server's files. Every failure is a
// DatabaseError with a message for people.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/data/backend.h"
#include "engine/data/raw_rows.h"
#include "engine/data/row_store.h"
#include "engine/report/value.h"

namespace quorlin::engine {

// The rows of a record source, read into memory for sorting and grouping.
struct RowSet {
  std::vector<std::string> columns;
  RowStore rows;
};

// The columns a read measures before it reads their values, for the fields
// a report shows as pictures: a value of more than `maxBytes` bytes is
// never read whole, and the read throws ValueTooLarge naming the column and
// the value's size. Names match as field names do (sameName); a name the
// rows lack, and a column that cannot hold bytes, is read as it is.
// SQLite reads a value whole where it runs a subquery apart (one with
// ORDER BY, DISTINCT, GROUP BY, LIMIT, a compound), before it can be
// measured; there it stops at a value of more than kUnmeasuredBound times
// `maxBytes` (ValueTooLarge without a column or size), and one up to that
// is read, measured and refused by its size.
struct MeasuredColumns {
  std::vector<std::string> names;
  std::uint64_t maxBytes = 0;
  static constexpr std::uint64_t kUnmeasuredBound = 2;
};

// ReadOnly is for callers that only read (the export tool): the connection
// itself refuses every write, so the database stays as it was.
enum class DatabaseAccess { ReadWrite, ReadOnly };

class RequesterDatabase {
 public:
  // No cap on the rows a select reads.
  static constexpr std::size_t kAllRows = static_cast<std::size_t>(-1);

  // Opens `path`: a postgresql:// (or postgres://) URI connects to that
  // database, keeping the connection (and mending it once it drops) for the
  // object's life; anything else is a SQLite file, never created, its
  // journal mode unchanged. Throws DatabaseError naming the database when
  // the file is missing or is not a database, when the server cannot be
  // reached, or when the URI's role is a superuser or a member, at any
  // depth, of a superuser role or of a role that reaches the server's files
  // or programs (the message names the role).
  explicit RequesterDatabase(const std::string& path, DatabaseAccess access = DatabaseAccess::ReadWrite);
  ~RequesterDatabase();
  RequesterDatabase(RequesterDatabase&&) noexcept;
  RequesterDatabase& operator=(RequesterDatabase&&) noexcept;

  // The database as messages name it: the path, or the URI without its
  // password.
  const std::string& path() const { return backend_->displayName(); }

  // The stored name of the view `name` (letter case ignored), if there is one.
  std::optional<std::string> findView(const std::string& name);
  // The SELECT text of an existing view. Throws when there is no such view.
  std::string viewSql(const std::string& name);
  // Replaces the view's SELECT in one transaction, also when its columns
  // change. Refused or invalid SQL leaves the old view as it was and throws
  // with the database's message (or the refusal's reason); so does a view
  // that other views depend on, on PostgreSQL. Throws when the view does
  // not exist.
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
  // filtered by `whereCondition` (without WHERE; "" for none), both in the
  // database's own dialect. The condition is confined as request SQL is.
  // Values are typed as the database types them (docs/reports.md); texts
  // become dates by the date rule (date_rule.h). Reading stops after
  // `maxRows` rows: a caller that draws only so many keeps no more. The
  // `measured` columns are refused by their size (MeasuredColumns).
  RowSet selectRows(const std::string& recordSource, const std::string& whereCondition,
                    std::size_t maxRows = kAllRows, const MeasuredColumns& measured = {});

  // Rows of `source` (as for selectRows) whose columns `childFields` equal
  // `values`, bound as parameters (a Null value matches no row); a child
  // field is found by name whatever its letter case. With no values only
  // the columns come back (the statement checked without reading a row),
  // for the caller to check the child fields among them. At most `maxRows`
  // rows are read, `measured` as selectRows. Throws DatabaseError as
  // selectRows.
  RowSet selectLinkedRows(const std::string& source, const std::vector<std::string>& childFields,
                          const std::vector<Value>& values, std::size_t maxRows = kAllRows,
                          const MeasuredColumns& measured = {});

  // One snapshot for a request: from the first beginSnapshot() until as
  // many endSnapshot() calls have followed, every statement of this object
  // reads the database as it was when the snapshot began, however other
  // connections write to it meanwhile, and those writers go on: one read
  // transaction on a SQLite file in WAL mode, one REPEATABLE READ READ ONLY
  // transaction on PostgreSQL. A SQLite file with a rollback journal is read
  // statement by statement as before, since a read held across a report
  // there keeps every writer of the site waiting until it ends. Calls nest
  // (a report written while another of the same request is open shares its
  // snapshot). No view or report may be written while a snapshot is open
  // (std::logic_error): a request's saved queries are rewritten before its
  // report opens. beginSnapshot throws DatabaseError when the read cannot
  // begin; endSnapshot never throws. Use ReadSnapshot.
  void beginSnapshot();
  void endSnapshot() noexcept;
  // "" while the statements share one snapshot; else why they do not, in
  // words that follow "because" in a message.
  const std::string& whyNoSnapshot() const { return whyNoSnapshot_; }

  // A seam for tests: `hook` runs before every statement that reads rows
  // (selectRows, selectLinkedRows), where a test changes the database
  // through a connection of its own. Null removes it. What it throws
  // reaches the read's caller.
  void setReadHook(std::function<void()> hook) { readHook_ = std::move(hook); }

  // Every row of the table or view `name`, for the raw export. The rows read
  // this connection: this object must outlive them. Throws when there is no
  // such table or view.
  RawRows selectAll(const std::string& name);
  // The stored name of a table or view, if there is one.
  std::optional<std::string> findTableOrView(const std::string& name);
  // The stored name of a table or view; throws DatabaseError naming `name`
  // and the database when there is none.
  std::string tableOrView(const std::string& name);

 private:
  std::string fromClause(const std::string& source);
  RowSet readRows(const std::string& sql, const std::vector<Value>& params, std::size_t maxRows,
                  const MeasuredColumns& measured = {});
  // The statement that reads `sql`'s rows with the `measured` columns
  // measured: each selected as its value only within the bound, its size
  // after the statement's own columns, whose places go to `sized`. "" when
  // no column of `sql` is measured. The columns are asked for anew each
  // time, as the tables may have changed since the last read.
  std::string measuringSql(const std::string& sql, const std::vector<Value>& params, const MeasuredColumns& measured,
                           std::vector<std::size_t>& sized);

  // Refuses a write while a snapshot is open (a fault of the caller's code).
  void checkWritable(const char* what) const;

  std::unique_ptr<Backend> backend_;
  int snapshots_ = 0;  // beginSnapshot() calls not yet ended
  std::string whyNoSnapshot_;
  std::function<void()> readHook_;
  // The columns of each linked source read, by FROM clause, for the stored
  // spellings of child fields; cleared as a saved query is rewritten.
  std::map<std::string, std::vector<std::string>> linkColumns_;
};

// Holds one snapshot of `db` (RequesterDatabase::beginSnapshot) from its
// making until release() or its end. `db` must outlive it. Movable.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(RequesterDatabase& db) : db_(&db) { db.beginSnapshot(); }
  ~ReadSnapshot() { release(); }
  ReadSnapshot(ReadSnapshot&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  ReadSnapshot& operator=(ReadSnapshot&& other) noexcept {
    if (this != &other) {
      release();
      db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

  // Ends this hold of the snapshot; later calls do nothing.
  void release() noexcept {
    if (db_) std::exchange(db_, nullptr)->endSnapshot();
  }

 private:
  RequesterDatabase* db_;
};

}  // namespace quorlin::engine
