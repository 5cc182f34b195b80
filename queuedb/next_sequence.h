// queuedb/next_sequence.h: allocation of request numbers from tblReportQueue_ID.
//
// The read of NextCounter and the write of NextCounter + 1 happen in one
// BEGIN IMMEDIATE transaction, so concurrent allocators always receive
// distinct numbers and wait for each other instead of failing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "queuedb/client_queue.h"
#include "sqlite/sqlite.h"

namespace quorlin::queuedb {

// Allocates one number on an open queue database: returns the value of
// NextCounter and leaves NextCounter one higher. Throws DbError when the
// database fails, and std::runtime_error when the counter row is missing,
// NextCounter is Null or not a number, or it stands at 2,147,483,647
// (overflow; the counter is left unchanged). Nothing changes on failure.
std::int32_t allocateSequence(sqlite::Database& db);

// The client's form: opens the queue at queuePath (a file or a
// postgresql:// URI), allocates one number and closes it. A failed attempt is repeated after `pause` (at most
// five repeats per call); after the sixth failure the result is -1. A
// PostgreSQL server that stays unreachable through the queue's own
// reconnection gives -1 at once. Throws only a damaged queue file's
// sqlite::DbError (damaged()), at once: no repeat mends it, and the caller
// must not mistake it for contention.
std::int32_t NextSequence(const std::string& queuePath,
                          const std::function<void()>& pause);

// The same on a queue the caller goes on with: `queue` is opened (with
// `wakeUps`) when empty, reset after a failed attempt, and left open after
// the success, so the request is inserted over the connection that
// allocated its number.
std::int32_t NextSequence(const std::string& queuePath, const std::function<void()>& pause,
                          std::unique_ptr<ClientQueue>& queue, bool wakeUps);

}  // namespace quorlin::queuedb
