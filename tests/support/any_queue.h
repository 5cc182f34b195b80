// tests/support/any_queue.h: a queue of the tests' own on either backend, so
// one suite runs against the SQLite queue file and the PostgreSQL queue.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorlin::testing {

enum class Backend { Sqlite, Postgres };

inline const char* backendName(Backend b) { return b == Backend::Sqlite ? "Sqlite" : "Postgres"; }

// A value bound to ?n, or Null.
using Value = std::optional<std::string>;
using Row = std::vector<Value>;

class AnyQueue {
 public:
  // For SQLite, the queue files in `folder` (the caller makes them); for
  // PostgreSQL, a new database of the tests' cluster holding the queue's
  // tables, named as [queue] url in folder/quorlin.conf so that a server of
  // that program folder works on it.
  AnyQueue(Backend backend, const std::string& folder);

  Backend backend() const { return backend_; }
  // What a caller passes as QueuePath.
  const std::string& location() const { return location_; }

  // Runs one statement of the queue's database with ?1..?n bound as texts
  // (SQLite's affinity makes numbers of them where the column wants one);
  // `archive` runs it where the archive table lives. Throws on failure.
  std::vector<Row> rows(const std::string& sql, const std::vector<Value>& params = {}, bool archive = false) const;
  void exec(const std::string& sql, const std::vector<Value>& params = {}) const { rows(sql, params); }
  // The first value of the first row; throws when there is no row.
  Value scalar(const std::string& sql, const std::vector<Value>& params = {}, bool archive = false) const;

 private:
  Backend backend_;
  std::string folder_;
  std::string location_;
};

}  // namespace quorlin::testing
