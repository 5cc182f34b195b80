// queuedb/install.h: creating a program folder's two databases.
#pragma once

#include <string>
#include <vector>

namespace quorlin::queuedb {

// The mode of the queue databases: the server's user and the group it
// shares with the pages (the web server's user) read and write them, and
// SQLite gives their -wal and -shm files the same.
inline constexpr unsigned kQueueFileMode = 0660;

// Creates folder/Reportqueue.mdb (tblReportQueue, tblReportQueue_ID with
// NextCounter 1) and folder/Reportqueuearchive.mdb (tblReportQueueArchive,
// the test table tblTest with sample rows and the saved query qryTest).
// Refuses with std::runtime_error to replace an existing database unless
// `force`; checks both files before creating either. Creates `folder` when
// missing and makes it set-group-ID; the files are made kQueueFileMode
// whatever the umask, and give their free pages back (sqlite::OpenMode::
// Create). Returns one line per file made, and a note when the folder could
// not be made set-group-ID, for people to read.
std::vector<std::string> createQueueDatabases(const std::string& folder, bool force);

}  // namespace quorlin::queuedb
