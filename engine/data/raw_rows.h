// engine/data/raw_rows.h: a statement's rows as the raw export reads them.
//
// The requester's database's side of exporting::RowSource: each value keeps
// the type its database gives it (Null, integer, real, text, bytes, date;
// docs/reports.md tells how PostgreSQL's types arrive), and texts that the
// date rule (date_rule.h) reads as dates arrive as dates.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/data/backend.h"
#include "engine/export/export.h"
#include "sqlite/sqlite.h"

namespace quorlin::engine {

class RawRows final : public exporting::RowSource {
 public:
  // Reads `cursor` (not null). Its backend must outlive this object. Used
  // from one thread, as the connection is.
  explicit RawRows(std::unique_ptr<Cursor> cursor);
  // Reads a prepared, not yet stepped SQLite statement, whose database must
  // outlive this object.
  explicit RawRows(sqlite::Statement statement);

  const std::vector<std::string>& columns() const override { return cursor_->columns(); }
  // Throws DatabaseError with the database's message when a row cannot be read.
  bool next(std::vector<exporting::RawCell>& row) override;

 private:
  std::unique_ptr<Cursor> cursor_;
  std::vector<Cell> cells_;
};

}  // namespace quorlin::engine
