/*
 * Feeds a backend cursor to the raw export one row at a time, polling for a stop before each;
 * cells_ and the caller's row are reused between calls.
 */
#include "engine/data/raw_rows.h"

#include "engine/data/sqlite_backend.h"
#include "engine/limits/limits.h"

namespace quorlin::engine {

RawRows::RawRows(std::unique_ptr<Cursor> cursor) : cursor_(std::move(cursor)) {}

RawRows::RawRows(sqlite::Statement statement) : cursor_(sqliteCursor(std::move(statement))) {}

bool RawRows::next(std::vector<exporting::RawCell>& row) {
  limits::checkpoint();
  if (!cursor_->next(cells_)) return false;
  row.resize(cells_.size());
  for (std::size_t i = 0; i < cells_.size(); ++i) toRawCell(cells_[i], row[i]);
  return true;
}

}  // namespace quorlin::engine
