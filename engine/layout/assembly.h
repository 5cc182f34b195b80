// engine/layout/assembly.h: a report's pages (internal to engine/layout).
//
// The third layout stage: the body's bands go onto pages where paginate
// (paginate.h) puts them, the parts of a band cut by a page break each get
// their own lines, the page header and footer are made for every page, and
// texts that show [Page] or [Pages] are filled in once the page count is
// known. The result is the page model that writers and snapshots take.
//
// Threads: single-threaded, as bands.h. Locale: as bands.h.
#pragma once

#include <cstddef>

#include "engine/layout/bands.h"
#include "engine/pages/pages.h"
#include "engine/report/definition.h"

namespace quorlin::engine {

// Lays `body` (consumed) out on the pages of `def` over `rowCount` rows;
// `maker` makes the page sections and refreshes deferred texts. Never throws
// for a report's content: pagination always finds a place for every band.
pages::Pages assemblePages(const ReportDefinition& def, Body body, BandMaker& maker, std::size_t rowCount);

}  // namespace quorlin::engine
