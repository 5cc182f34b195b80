// server/queue/outcome.h: how a request ended, as the execution log counts
// it: the kind (queuedb/execution_log.h's table) of the error that ended it,
// told by the error's class rather than by its text.
#pragma once

#include <exception>

#include "queuedb/execution_log.h"

namespace quorlin::queue {

// The kind of `e`: an AutomationError's own kind; a passed limit (or a value
// too large to read) Limit; a missing report, table or query ReportMissing;
// the requester database's failures SqlError, but a full SQLite file Disk; a
// file the writer could not write (out of space, quota, read-only, refused)
// Disk; everything else Failed. Never throws.
queuedb::OutcomeKind outcomeKindOf(const std::exception& e) noexcept;

}  // namespace quorlin::queue
