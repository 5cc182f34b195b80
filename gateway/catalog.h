// gateway/catalog.h: the reports of one requester database as a page that
// builds its form sees them: each report's title, the saved queries it
// reads, and the request values ([P1]..[P10]) it uses, with the caption and
// kind its definition's "parameters" give them (docs/reports.md).
//
// The definitions are read as the engine reads them (RequesterDatabase,
// parseDefinition), so the catalog never tells of a report the engine
// would read otherwise. Threads: any; each call opens the database anew.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorlin::gateway {

// {"reports": [{"name", "title", "queries": [...], "values": [{"name": "P1",
// "caption", "kind"}]}]} for the database at `databasePath`, read only; a
// subreport's queries and values count as its report's. A stored definition
// the engine cannot read is left out and named in `unreadable` (with the
// engine's reason) for the caller's log. Throws std::runtime_error (the
// engine's DatabaseError) when the database cannot be opened or read.
nlohmann::json reportCatalog(const std::string& databasePath, std::vector<std::string>& unreadable);

}  // namespace quorlin::gateway
