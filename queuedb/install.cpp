#include "queuedb/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // The side files must go with the main file: a -wal left behind would lie beside a new database
  // of the same name. A missing file is no error, since the side files come and go.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string p = path + suffix;
    if (std::remove(p.c_str()) != 0 && errno != ENOENT)
      throw std::runtime_error("Cannot remove '" + p + "': " + std::strerror(errno));
  }
}

// The file is made here, before SQLite opens it, with the group's write
// whatever the umask: SQLite gives the -wal and -shm files it makes beside
// it the database's own mode, whichever user (the server, a page, the
// archiving timer) makes them.
sqlite::Database createDatabase(const std::string& path, bool force) {
  if (exists(path)) {
    if (!force) throw std::runtime_error("'" + path + "' already exists; use --force to replace it.");
    removeDatabase(path);
  }
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, kQueueFileMode);
  if (fd < 0) throw std::runtime_error("Cannot create '" + path + "': " + std::strerror(errno));
  const int chmodError = ::fchmod(fd, kQueueFileMode) == 0 ? 0 : errno;
  ::close(fd);
  if (chmodError != 0)
    throw std::runtime_error("Cannot give '" + path + "' the mode 0660: " + std::strerror(chmodError));
  return sqlite::Database(path, sqlite::OpenMode::Create);
}

// The folder is the group's to write, since SQLite makes the -wal and -shm
// files beside the databases, and its new files take its group
// (set-group-ID), so a -wal or -shm file that a page's user makes belongs to
// the group the server shares with it, not to the page's own. A folder
// made here gets both whatever the umask; an existing one gains only the
// set-group-ID bit, and only when it lacks it: the service's folder has it
// already, and a sandbox that refuses the bit (RestrictSUIDSGID=) then never
// sees the call; its other bits are the administrator's. A set-group-ID bit
// that cannot be set is told in a note.
void shareFolder(const std::string& folder, bool made, std::vector<std::string>& notes) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    throw std::runtime_error("Cannot read the folder '" + folder + "': " + std::strerror(errno));
  const mode_t wanted = (st.st_mode & 07777) | S_ISGID | (made ? S_IRWXG : 0);
  if (wanted != (st.st_mode & 07777) && ::chmod(folder.c_str(), wanted) != 0)
    notes.push_back("note: " + folder + " is not set-group-ID (chmod g+s: " + std::strerror(errno) +
                    "): a -wal or -shm file a page makes there takes the page's group, not the server's");
}

}  // namespace

std::vector<std::string> createQueueDatabases(const std::string& folder, bool force) {
  const bool folderMade = ::mkdir(folder.c_str(), 0775) == 0;
  if (!folderMade && errno != EEXIST)
    throw std::runtime_error("Cannot create folder '" + folder + "': " + std::strerror(errno));
  const std::string queuePath = folder + "/" + std::string(kQueueFileName);
  const std::string archivePath = folder + "/" + std::string(kArchiveFileName);
  // Check both before creating either, so a refusal leaves nothing half made.
  if (!force)
    for (const auto& p : {queuePath, archivePath})
      if (exists(p)) throw std::runtime_error("'" + p + "' already exists; use --force to replace it.");
  std::vector<std::string> made;
  shareFolder(folder, folderMade, made);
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
