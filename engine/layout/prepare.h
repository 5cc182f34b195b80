// engine/layout/prepare.h: a report's rows made ready for layout (internal
// to engine/layout).
//
// The same steps serve a report and each printing of a subreport: the
// names its expressions use are checked against its record source, and its
// rows are sorted and grouped into print order.
//
// Threads: single-threaded, as all of layout.
#pragma once

#include <functional>
#include <string>

#include "engine/layout/grouping.h"
#include "engine/layout/row_scope.h"
#include "engine/report/definition.h"

namespace quorlin::engine {

// Calls `fn` for every expression of `def` that runs over its rows, with
// the section it belongs to (null for a grouping level's) and the words
// that name it in a message ("detail.controls[2].controlSource (the control
// 'txtTotal')", "grouping level 1").
using ExpressionVisitor = std::function<void(const Expr& e, const Section* section, const std::string& where)>;
void forEachExpression(const ReportDefinition& def, const ExpressionVisitor& fn);

// Every field an expression names must be a column of the record source,
// a text box of the same section or one of the request's values; every
// [control].[Report].[box] must name a subreport control of `def` (its box
// is checked with the subreport, subreport_items.h). Throws DefinitionError.
void validateNames(const ReportDefinition& def, const ReportRows& rows);

// Sorts `rows` (over `source`, the cells they were made from) into print
// order by `def`'s sorting and grouping levels (sortRows: on disk past the
// row memory) and returns the groups found; a report without levels prints
// its rows as they came. A sort value whose expression fails sorts as Null.
// Throws limits::LimitError as the request passes a limit, and what
// sortRows throws.
Grouping orderRows(const ReportDefinition& def, ReportRows& rows, const RowStore& source);

}  // namespace quorlin::engine
