// engine/layout/layout.h: from a report definition and its rows to pages.
//
// Layout runs in three stages, each in its own file: grouping.h sorts the
// rows and finds the groups (a pure function), bands.h builds every band
// (report header, group headers, detail, group footers, report footer) and
// measures its text with Qt's font metrics, and assembly.h breaks the bands
// into pages (paginate.h) and then adds the page headers and footers, when
// [Page] and [Pages] are known.
//
// Threads: single-threaded. Text measurement uses engine/text's shared font
// cache and a text box naming another one shares a recursion guard, neither
// of them locked. Locale: none; the texts shown are formatted by format.h and
// value.h, which ignore it. Date() and Now() default to serialNow(), which
// reads the process's time zone.
#pragma once

#include "engine/data/requester_db.h"
#include "engine/pages/pages.h"
#include "engine/report/definition.h"
#include "engine/report/request_values.h"

namespace quorlin::engine {

struct LayoutOptions {
  // The report's Date() and Now() as a serial date; < 0 means the clock.
  double now = -1;
  // The request's P1 .. P10, read as [P1] .. [P10].
  RequestValues values;
  // Where charts read their rowSource; null prints them empty. Only read
  // through while layoutReport runs.
  RequesterDatabase* database = nullptr;
};

// Lays out `def` over `rows`; both are only read. Throws DefinitionError
// when the definition names a field its rows do not have, or has a chart
// whose row source the database cannot read (chart_items.h); throws
// DatabaseError when a chart's rows fail later. A control whose
// expression fails on a row shows "#Error", and the report goes on.
pages::Pages layoutReport(const ReportDefinition& def, const RowSet& rows, const LayoutOptions& options = {});

// The local time now as a serial date, in the process's time zone (TZ).
double serialNow();

}  // namespace quorlin::engine
