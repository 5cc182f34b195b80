#include "engine/data/raw_rows.h"

#include <sqlite3.h>

#include "engine/data/date_rule.h"
#include "engine/data/requester_db.h"
#include "engine/limits/limits.h"

namespace quorlin::engine {

RawRows::RawRows(sqlite::Statement statement) : st_(std::move(statement)), dateColumn_(dateColumns(st_)) {
  for (int c = 0; c < st_.columnCount(); ++c) columns_.push_back(st_.columnName(c));
}

bool RawRows::next(std::vector<exporting::RawCell>& row) {
  try {
    limits::checkpoint();
    if (!st_.step()) return false;
  } catch (const sqlite::DbError& e) {
    limits::checkpoint();
    throw DatabaseError(e.what());
  }
  sqlite3_stmt* h = st_.handle();
  row.resize(columns_.size());
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const int c = static_cast<int>(i);
    exporting::RawCell& cell = row[i];
    switch (sqlite3_column_type(h, c)) {
      case SQLITE_INTEGER:
        cell = static_cast<std::int64_t>(sqlite3_column_int64(h, c));
        break;
      case SQLITE_FLOAT:
        cell = sqlite3_column_double(h, c);
        break;
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(h, c));
        std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(h, c)));
        if (auto date = storedDate(text, dateColumn_[i])) cell = exporting::RawDate{*date, std::string(text)};
        else if (auto* s = std::get_if<std::string>(&cell)) s->assign(text);  // keeps the buffer of the last row
        else cell.emplace<std::string>(text);
        break;
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(h, c));
        cell = exporting::RawBytes{std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(h, c)))};
        break;
      }
      default:
        cell = std::monostate{};
    }
  }
  return true;
}

}  // namespace quorlin::engine
