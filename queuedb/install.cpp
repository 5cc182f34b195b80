#include "queuedb/install.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "queuedb/execution_log.h"
#include "queuedb/queue_request.h"
#include "queuedb/sqlite_server_queue.h"
#include "sqlite/sqlite.h"

namespace quorlin::queuedb {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void removeDatabase(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string p = path + suffix;
    if (std::remove(p.c_str()) != 0 && errno != ENOENT)
      throw std::runtime_error("Cannot remove '" + p + "': " + std::strerror(errno));
  }
}

sqlite::Database createDatabase(const std::string& path, bool force) {
  if (exists(path)) {
    if (!force) throw std::runtime_error("'" + path + "' already exists; use --force to replace it.");
    removeDatabase(path);
  }
  return sqlite::Database(path, sqlite::OpenMode::Create);
}

}  // namespace

std::vector<std::string> createQueueDatabases(const std::string& folder, bool force) {
  if (::mkdir(folder.c_str(), 0775) != 0 && errno != EEXIST)
    throw std::runtime_error("Cannot create folder '" + folder + "': " + std::strerror(errno));
  const std::string queuePath = folder + "/" + std::string(kQueueFileName);
  const std::string archivePath = folder + "/" + std::string(kArchiveFileName);
  // Check both before creating either, so a refusal leaves nothing half made.
  if (!force)
    for (const auto& p : {queuePath, archivePath})
      if (exists(p)) throw std::runtime_error("'" + p + "' already exists; use --force to replace it.");
  std::vector<std::string> made;
  {
    auto db = createDatabase(queuePath, force);
    sqlite::WriteTransaction tx(db);
    db.exec(queueTableSql(kQueueTable));
    db.exec("CREATE INDEX tblReportQueue_Complete ON tblReportQueue (Complete, Sequence)");
    db.exec(counterTableSql());
    db.exec("INSERT INTO tblReportQueue_ID (NextCounter) VALUES (1)");
    db.exec(queuedTimesSql());
    db.exec(executionTablesSql());
    tx.commit();
    made.push_back("created " + queuePath + " (tblReportQueue, tblReportQueue_ID with NextCounter 1)");
  }
  {
    auto db = createDatabase(archivePath, force);
    sqlite::WriteTransaction tx(db);
    db.exec(queueTableSql(kArchiveTable, false));
    db.exec("CREATE INDEX tblReportQueueArchive_Sequence ON tblReportQueueArchive (Sequence)");
    db.exec(
        "CREATE TABLE tblTest (ID INTEGER PRIMARY KEY, Name TEXT, Region TEXT, Amount REAL, "
        "OrderDate TEXT);"
        "INSERT INTO tblTest (Name, Region, Amount, OrderDate) VALUES"
        " ('Alder Supplies', 'North', 1250.5, '2026-01-14'),"
        " ('Birch & Sons', 'North', 310.0, '2026-02-03'),"
        " ('Cedar Works', 'South', 4780.25, '2026-02-19'),"
        " ('Dogwood Ltd', 'East', 92.4, '2026-03-08'),"
        " ('Elm Street Café', 'West', 1999.99, '2026-03-27'),"
        " ('Fir O''Connell', 'East', 640.0, '2026-04-11');"
        "CREATE VIEW qryTest AS SELECT * FROM tblTest;");
    tx.commit();
    made.push_back("created " + archivePath + " (tblReportQueueArchive, tblTest with 6 rows, qryTest)");
  }
  return made;
}

}  // namespace quorlin::queuedb
