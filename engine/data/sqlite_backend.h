// engine/data/sqlite_backend.h: a requester's database in a SQLite file.
//
// Request SQL runs under an authorizer that lets it read this one file and
// replace the one named view; the connection also refuses ATTACH, extensions
// and direct writes to the schema, and stops a statement at the request's
// limits (engine/limits) through SQLite's progress handler.
#pragma once

#include <memory>
#include <string>

#include "engine/data/backend.h"
#include "sqlite/sqlite.h"

namespace quorlin::engine {

// Opens an existing SQLite file (read-only when `readOnly`). Throws
// DatabaseError naming the path when it is missing or not a database.
std::unique_ptr<Backend> openSqliteBackend(const std::string& path, bool readOnly);

// The rows of a prepared, not yet stepped statement, typed by the date rule.
// The statement's database must outlive the cursor.
std::unique_ptr<Cursor> sqliteCursor(sqlite::Statement statement);

}  // namespace quorlin::engine
