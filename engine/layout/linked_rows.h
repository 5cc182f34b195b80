// engine/layout/linked_rows.h: rows linked to a band's row (internal to
// engine/layout).
//
// Charts and subreports read rows of their own (a chart's rowSource, a
// subreport's record source) and may link them to the band's row: only the
// rows whose linkChildFields equal the band row's linkMasterFields. The
// master values are always bound as parameters (RequesterDatabase::
// selectLinkedRows), never put into the SQL, so no value can change what
// the statement does.
//
// Threads: single-threaded, as all of layout (one database connection).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/data/requester_db.h"
#include "engine/report/definition.h"
#include "engine/report/expression.h"

namespace quorlin::engine {

// The band row's values of `c`'s linkMasterFields, in order; a master whose
// evaluation fails is Null, which matches no row. Never throws.
std::vector<Value> masterValues(const Control& c, const Scope& scope);

// Orders sets of master values by kind, then value: the key of what a chart
// or a subreport keeps of the rows it read for them, not a report's sort
// order.
struct MasterValuesLess {
  bool operator()(const std::vector<Value>& a, const std::vector<Value>& b) const;
};

// The rows of `source` (a table or saved query name, or a SELECT) linked by
// `c`'s child fields to `masters` (masterValues); every row when `c` has no
// link; at most `maxRows` of them, `measured` as RequesterDatabase reads
// them. Throws DatabaseError (or the request's LimitError) as the rows fail.
RowSet linkedRows(RequesterDatabase& db, const std::string& source, const Control& c,
                  const std::vector<Value>& masters, std::size_t maxRows = RequesterDatabase::kAllRows,
                  const MeasuredColumns& measured = {});

// The columns of `source`, read without a row, checked to hold every child
// field of `c`. Throws DefinitionError in the words of report `report`:
// "<c.place>.<key> cannot be read: ..." when the statement fails, and
// "<c.place>.linkChildFields[k] names 'F', which is not a column of <of>."
RowSet linkedColumns(RequesterDatabase& db, const std::string& report, const Control& c, const std::string& source,
                     const std::string& key, const std::string& of);

}  // namespace quorlin::engine
