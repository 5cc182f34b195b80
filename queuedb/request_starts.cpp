/*
 * Keeps a count of starts for each queue row, with the request's Sequence beside it to show
 * whether the count still belongs to that request. The methods run their own statements but open
 * no transaction, so the caller's transaction decides what commits together.
 */
#include "queuedb/request_starts.h"

namespace quorlin::queuedb {

std::string startsTableSql() {
  return "CREATE TABLE IF NOT EXISTS " + std::string(kStartsTable) +
         " (RequestRow INTEGER PRIMARY KEY, Sequence INTEGER, Starts INTEGER NOT NULL)";
}

RequestStarts::RequestStarts(sqlite::Database& db) : db_(db) { db_.exec(startsTableSql()); }

int RequestStarts::count(std::int64_t row, std::int64_t sequence) {
  auto st = db_.prepare("SELECT Starts FROM " + std::string(kStartsTable) +
                        " WHERE RequestRow=?1 AND Sequence=?2");
  st.bind(1, row).bind(2, sequence);
  return st.step() ? static_cast<int>(st.int64(0)) : 0;
}

void RequestStarts::recordStart(std::int64_t row, std::int64_t sequence) {
  // The first start inserts 1. On a conflict the CASE reads the old Sequence: the same number
  // raises 1 to 2, a different one starts again at 1.
  auto st = db_.prepare("INSERT INTO " + std::string(kStartsTable) +
                        " (RequestRow, Sequence, Starts) VALUES (?1, ?2, 1) ON CONFLICT(RequestRow) DO UPDATE"
                        " SET Starts = CASE WHEN Sequence IS ?2 THEN Starts + 1 ELSE 1 END, Sequence = ?2");
  st.bind(1, row).bind(2, sequence);
  st.step();
}

void RequestStarts::undoStart(std::int64_t row) {
  auto update = db_.prepare("UPDATE " + std::string(kStartsTable) + " SET Starts = Starts - 1 WHERE RequestRow=?1");
  update.bind(1, row);
  update.step();
  // A count that falls from 1 to 0 loses its record, while 2 stays as 1.
  auto drop = db_.prepare("DELETE FROM " + std::string(kStartsTable) + " WHERE RequestRow=?1 AND Starts <= 0");
  drop.bind(1, row);
  drop.step();
}

void RequestStarts::forget(std::int64_t row) {
  auto st = db_.prepare("DELETE FROM " + std::string(kStartsTable) + " WHERE RequestRow=?1");
  st.bind(1, row);
  st.step();
}

}  // namespace quorlin::queuedb
