/*
 * Gives tests one queue interface over either SQLite or PostgreSQL. The constructor settles where
 * the queue lives, and queries then open a fresh connection for each call, so they see what other
 * connections have committed. Both backends return rows of optional text, which lets a test
 * compare results without knowing which one ran.
 */
#include "tests/support/any_queue.h"

#include <fstream>
#include <regex>
#include <stdexcept>

#include "pgsql/pgsql.h"
#include "queuedb/pg_queue.h"
#include "queuedb/queue_request.h"
#include "sqlite/sqlite.h"
#include "tests/support/pg_cluster.h"

namespace quorlin::testing {

// For SQLite only the path is worked out, so the file must be created elsewhere; for PostgreSQL
// the database and its queue are created here.
AnyQueue::AnyQueue(Backend backend, const std::string& folder) : backend_(backend), folder_(folder) {
  if (backend == Backend::Sqlite) {
    location_ = folder + "/" + std::string(queuedb::kQueueFileName);
    return;
  }
  location_ = PgCluster::shared().createDatabase();
  queuedb::createPgQueue(location_, false);
  // Appending keeps any settings already in the file.
  std::ofstream(folder + "/quorlin.conf", std::ios::app) << "[queue]\nurl=" << location_ << "\n";
}

std::vector<Row> AnyQueue::rows(const std::string& sql, const std::vector<Value>& params, bool archive) const {
  std::vector<Row> out;
  if (backend_ == Backend::Sqlite) {
    sqlite::Database db(archive ? queuedb::archivePathFor(location_) : location_);
    auto st = db.prepare(sql);
    // SQLite numbers parameters from 1.
    for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
    while (st.step()) {
      Row row;
      for (int c = 0; c < st.columnCount(); ++c) row.push_back(st.optionalText(c));
      out.push_back(std::move(row));
    }
    return out;
  }
  pgsql::Connection db(location_);
  // Queries are written with SQLite's numbered marks: ?1 becomes $1. In the replacement, $$ is a
  // literal dollar sign and $1 the captured number.
  const pgsql::Result r = db.execParams(std::regex_replace(sql, std::regex("\\?([0-9]+)"), "$$$1"), params);
  for (int i = 0; i < r.rows(); ++i) {
    Row row;
    for (int c = 0; c < r.columns(); ++c) row.push_back(r.optionalText(i, c));
    out.push_back(std::move(row));
  }
  return out;
}

// A NULL comes back as an empty value; only a missing row throws.
Value AnyQueue::scalar(const std::string& sql, const std::vector<Value>& params, bool archive) const {
  auto r = rows(sql, params, archive);
  if (r.empty() || r[0].empty()) throw std::runtime_error("no row for " + sql);
  return r[0][0];
}

}  // namespace quorlin::testing
