// engine/layout/layout.h: from a report definition and its rows to pages.
//
// Sorts and groups the rows, prints every band in order (report header,
// group headers, detail, group footers, report footer), measures text with
// Qt's font metrics, breaks the bands into pages (paginate.h) and then adds
// the page headers and footers, when [Page] and [Pages] are known.
#pragma once

#include "engine/data/requester_db.h"
#include "engine/pages/pages.h"
#include "engine/report/definition.h"

namespace quorlin::engine {

struct LayoutOptions {
  // The report's Date() and Now() as a serial date; < 0 means the clock.
  double now = -1;
};

// Lays out `def` over `rows`. Throws DefinitionError when the definition
// names a field its rows do not have. A control whose expression fails on a
// row shows "#Error", as in the office application.
pages::Pages layoutReport(const ReportDefinition& def, const RowSet& rows, const LayoutOptions& options = {});

// The local time now as a serial date.
double serialNow();

}  // namespace quorlin::engine
