// engine/data/pg_types.h: how PostgreSQL's values become the engine's cells.
//
// The one table of PostgreSQL types the engine reads (docs/reports.md,
// "PostgreSQL databases"), from the text form a session with DateStyle ISO
// gives:
//   - smallint, integer, bigint, oid: integers;
//   - real, double precision: reals;
//   - numeric: a real when it has at most 15 significant digits, which a
//     double holds and prints back exactly (numeric(12,2) keeps its cents);
//     a longer one, NaN or infinity stays its digits as stored (text);
//   - boolean: a Boolean;
//   - date, timestamp: dates; timestamp with time zone: a date at the
//     wall-clock time of the session's time zone, which is the server's
//     TimeZone setting unless the database, the role or the URI sets
//     another; infinite and BC values, and years past 9999, stay text;
//   - bytea: bytes;
//   - everything else (text, varchar, char, time, interval, uuid, json...):
//     text, read by the date rule (date_rule.h) as a column not declared a
//     date, so only a whole ISO date text becomes a date, as in SQLite.
// Null is Null whatever the type.
#pragma once

#include <string_view>

#include "engine/data/backend.h"

namespace quorlin::engine {

enum class PgKind { Integer, Real, Numeric, Boolean, Date, Timestamp, TimestampTz, Bytes, Text };

// The kind of the column whose type OID (pg_type.oid) is `oid`.
PgKind pgKind(unsigned oid);

// The cell for `text`, a non-Null value of kind `kind` in PostgreSQL's text
// form. Never throws but for memory.
Cell pgCell(PgKind kind, std::string_view text);

}  // namespace quorlin::engine
