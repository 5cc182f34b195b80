// queuedb/install.h: creating a program folder's two databases.
#pragma once

#include <string>
#include <vector>

namespace quorlin::queuedb {

// Creates folder/Reportqueue.mdb (tblReportQueue, tblReportQueue_ID with
// NextCounter 1) and folder/Reportqueuearchive.mdb (tblReportQueueArchive,
// the test table tblTest with sample rows and the saved query qryTest).
// Refuses with std::runtime_error to replace an existing database unless
// `force`; checks both files before creating either. Creates `folder` when
// missing. Returns one line per file made, for people to read.
std::vector<std::string> createQueueDatabases(const std::string& folder, bool force);

}  // namespace quorlin::queuedb
