/*
 * Sorts an exception into an outcome kind by trying its possible classes in turn, where the first
 * match decides. AutomationError comes first because it already carries a kind, and an error that
 * matches nothing counts as Failed.
 */
#include "server/queue/outcome.h"

#include <cerrno>
#include <system_error>

#include <sqlite3.h>

#include "engine/data/backend.h"
#include "engine/limits/limits.h"
#include "pgsql/pgsql.h"
#include "server/queue/access.h"
#include "sqlite/sqlite.h"

namespace quorlin::queue {

queuedb::OutcomeKind outcomeKindOf(const std::exception& e) noexcept {
  using queuedb::OutcomeKind;
  if (const auto* a = dynamic_cast<const AutomationError*>(&e)) return a->kind();
  if (dynamic_cast<const engine::limits::LimitError*>(&e) || dynamic_cast<const engine::ValueTooLarge*>(&e))
    return OutcomeKind::Limit;
  if (dynamic_cast<const engine::MissingObject*>(&e)) return OutcomeKind::ReportMissing;
  if (const auto* s = dynamic_cast<const sqlite::DbError*>(&e))
    return s->code() == SQLITE_FULL ? OutcomeKind::Disk : OutcomeKind::SqlError;
  if (dynamic_cast<const engine::DatabaseError*>(&e) || dynamic_cast<const pgsql::PgError*>(&e))
    return OutcomeKind::SqlError;
  if (const auto* s = dynamic_cast<const std::system_error*>(&e)) {
    // An error number has its errno meaning only in these two categories. ENOSPC in either is
    // Disk, while ENOENT, or the same number from another category, falls through to Failed.
    if (s->code().category() == std::generic_category() || s->code().category() == std::system_category())
      switch (s->code().value()) {
        case ENOSPC: case EDQUOT: case EFBIG: case EROFS: case EACCES: case EPERM: case EIO:
          return OutcomeKind::Disk;
        default: break;
      }
  }
  return OutcomeKind::Failed;
}

}  // namespace quorlin::queue
