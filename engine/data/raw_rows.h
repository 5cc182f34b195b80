// engine/data/raw_rows.h: a statement's rows as the raw export reads them.
//
// The SQLite side of exporting::RowSource: each value keeps the type SQLite
// gives it (Null, integer, real, text, BLOB), and texts that the date rule
// (date_rule.h) reads as dates arrive as dates.
#pragma once

#include <string>
#include <vector>

#include "engine/export/export.h"
#include "sqlite/sqlite.h"

namespace quorlin::engine {

class RawRows final : public exporting::RowSource {
 public:
  // Takes a prepared, not yet stepped statement. Its database must outlive
  // this object. Used from one thread, as the connection is.
  explicit RawRows(sqlite::Statement statement);

  const std::vector<std::string>& columns() const override { return columns_; }
  // Throws DatabaseError with SQLite's message when a row cannot be read.
  bool next(std::vector<exporting::RawCell>& row) override;

 private:
  sqlite::Statement st_;
  std::vector<std::string> columns_;
  std::vector<bool> dateColumn_;
};

}  // namespace quorlin::engine
