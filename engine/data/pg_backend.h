// engine/data/pg_backend.h: a requester's database on a PostgreSQL server.
//
// The database itself confines a request's SQL: the backend connects with
// the URI's role and refuses a superuser (or a role that may read or write
// the server's files or run its programs), reads in read-only transactions
// that it always rolls back, sends request SQL through the extended
// protocol (which refuses a second statement), and carries the request's
// time limit to the server as statement_timeout. While a statement waits on
// the server the backend runs the engine's polling point
// (limits::checkpoint()): a stop or a passed limit cancels the statement on
// the server at once and ends it with the engine's own error, as SQLite's
// interrupted queries do, and the connection stays for the next request.
// docs/reports.md shows the grants a report role needs. One connection is
// kept for the backend's life and made again, once, when an operation finds
// it dropped.
#pragma once

#include <memory>
#include <string>

#include "engine/data/backend.h"

namespace quorlin::engine {

// Connects to the database of `uri` (postgresql://...; the password may
// come from the URI, PGPASSFILE or a service file). With `readOnly` every
// transaction is read-only. Throws DatabaseError naming the URI without its
// password when the server cannot be reached or the role is refused.
std::unique_ptr<Backend> openPgBackend(const std::string& uri, bool readOnly);

}  // namespace quorlin::engine
