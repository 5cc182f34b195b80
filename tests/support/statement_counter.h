// tests/support/statement_counter.h: counts the SQL statements SQLite runs
// in this process, for tests and benchmarks that check how often a report
// reads its database.
//
// The engine's connections are its own; the counter reaches them through
// SQLite's automatic extensions, which SQLite calls for every connection
// the process opens, and a statement trace on each (SQLITE_TRACE_STMT fires
// each time a statement starts running, so a statement run twice counts
// twice). A statement counts for each of the counter's markers its text
// holds.
//
// Threads: one counter at a time in a process, used from one thread.
// Failure: none; SQLite accepts the extension or the test sees no counts.
#pragma once

#include <sqlite3.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace quorlin::testing {

class StatementCounter {
 public:
  // Counts, on every connection opened from now on, the statements whose
  // text holds each of `markers`.
  explicit StatementCounter(const std::vector<std::string>& markers) {
    state().clear();
    for (const auto& m : markers) state()[m] = 0;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&StatementCounter::install));
  }
  ~StatementCounter() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&StatementCounter::install)); }
  StatementCounter(const StatementCounter&) = delete;
  StatementCounter& operator=(const StatementCounter&) = delete;

  // Statements counted so far that hold `marker` (one of the markers).
  long count(const std::string& marker) const { return state().at(marker); }

 private:
  static std::map<std::string, long>& state() {
    static std::map<std::string, long> s;
    return s;
  }
  static int install(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &StatementCounter::trace, nullptr);
    return SQLITE_OK;
  }
  static int trace(unsigned, void*, void* statement, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (!sql) return 0;
    for (auto& [marker, count] : state())
      if (std::strstr(sql, marker.c_str())) ++count;
    return 0;
  }
};

}  // namespace quorlin::testing
