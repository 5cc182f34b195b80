// engine/layout/assembly.h: a report's pages (internal to engine/layout).
//
// The third layout stage: the body's bands go onto pages where paginate
// (paginate.h) puts them, the parts of a band cut by a page break each get
// their own lines, the page header and footer are made for every page, and
// texts that show [Page] or [Pages] are filled in. Bands are made, placed
// and handed on a page at a time, so what is held is the page in hand, the
// bands not yet placed (a group kept together, at most a page's worth past
// its start) and the headers that repeat on continued pages.
//
// [Pages] must be known before the first page is handed on, so a report is
// assembled twice: once to count its pages, measuring only what breaks the
// pages, and once to hand them on with the count. Both runs break the pages
// alike, as both make the same bands in the same order.
//
// Threads: single-threaded, as bands.h. Locale: as bands.h.
#pragma once

#include <cstddef>

#include "engine/layout/bands.h"
#include "engine/layout/grouping.h"
#include "engine/layout/row_scope.h"
#include "engine/pages/page_sink.h"
#include "engine/report/definition.h"

namespace quorlin::engine {

// Counts the pages of `def` over `rows` (in print order, grouped by
// `grouping`). Makes no page; tells no missing glyph of a text (those wait
// for the pages). Throws limits::LimitError as the pages pass the
// request's limit, and DatabaseError as a chart's rows fail.
std::size_t countPages(const ReportDefinition& def, const Grouping& grouping, ReportRows& rows,
                       LayoutShared& shared);

// Lays the report out again and hands its `pageCount` pages (as countPages
// gave) and their band records to `sink`, from begin() to finish();
// warnings are told once through `shared`, which the count was given.
// Throws what the sink throws, limits::LimitError and DatabaseError as a
// chart's rows fail; an expression never makes it fail.
void assemblePages(const ReportDefinition& def, const Grouping& grouping, ReportRows& rows, std::size_t pageCount,
                   LayoutShared& shared, pages::PageSink& sink);

}  // namespace quorlin::engine
