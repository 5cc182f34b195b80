// queuedb/pg_queue.h: the queue on PostgreSQL, for sites with several
// machines: tblReportQueue, tblReportQueue_ID, tblReportQueueArchive, the
// starts and the claims in one database, named by a postgresql:// URI.
//
// The same fields and meanings as the SQLite queue; names are unquoted, so
// they match without regard to case as there. A row's identity and queue
// order is the column QueueRow of tblReportQueue. Claims are taken with
// SELECT ... FOR UPDATE SKIP LOCKED, leases run on the database's clock,
// request numbers come from one atomic UPDATE ... RETURNING, and a trigger
// NOTIFYs channel quorlin_queue with "backend-pid sequence" for every
// inserted or changed request, which servers and waiting callers LISTEN to
// (a caller from its insert to the end of its wait only). The statements a
// request costs are prepared once per connection; a server claims in one
// statement (and records the claim's file name in a second), and completes
// and releases in one pipelined transaction.
// A lost connection (a restart of the cluster, a terminated backend) is made
// again inside the call that met it, for a few seconds, before the call
// fails.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "queuedb/client_queue.h"
#include "queuedb/server_queue.h"

namespace quorlin::queuedb {

// The channel the queue's trigger notifies.
inline constexpr const char* kPgChannel = "quorlin_queue";

// Creates the queue's tables, the counter row (NextCounter 1), the archive
// table and the trigger in the database at `uri`. Refuses with
// std::runtime_error when tblReportQueue exists, unless `force`, which drops
// the queue's tables first. Returns one line for people to read.
std::string createPgQueue(const std::string& uri, bool force);

std::unique_ptr<ServerQueue> openPgServerQueue(const std::string& uri, const std::string& holder, int leaseSeconds,
                                               bool wakeUps);
std::unique_ptr<ClientQueue> openPgClientQueue(const std::string& uri, bool wakeUps);
QueueStatus readPgQueueStatus(const std::string& uri);

}  // namespace quorlin::queuedb
