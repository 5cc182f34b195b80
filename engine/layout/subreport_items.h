// engine/layout/subreport_items.h: a subreport control printed into its
// band (internal to engine/layout).
//
// A subreport prints another stored report over the rows of its record
// source that its link selects, for each row of the band it stands in: that
// report's header, group headers and footers, details and footer, one under
// the other and without pages (its page header and footer never print). What
// they print becomes items of the band, so the band grows with them and a
// page break falls between their bands, or inside a band of theirs that
// need not keep together, as it falls between the lines of a grown text.
// Both layout passes (counting, printing) print it alike, so they agree on
// the pages.
//
// Only one printing is held at a time, inside the band it belongs to: a
// subreport holds its rows for one master row, never the main report's.
// Over a database read without one snapshot (a SQLite file with a rollback
// journal, RequesterDatabase::beginSnapshot) the rows each set of master
// values read are kept besides, for the report's life, in a store that goes
// to disk past the request's row memory: every printing for the same master
// values, in either pass, prints the same rows, however the database changes
// meanwhile. Rows that hold a BLOB (a picture) are not kept, since a store
// keeps those in memory: they are read again.
//
// Threads: single-threaded, as all of layout (text measurement, one
// database connection).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/data/requester_db.h"
#include "engine/pages/pages.h"
#include "engine/report/definition.h"
#include "engine/report/expression.h"
#include "engine/report/request_values.h"

namespace quorlin::engine {

// How deep subreports may nest: a report, its subreport, theirs and theirs.
inline constexpr int kMaxSubreportDepth = 3;

// Where a report's subreports come from.
struct SubreportContext {
  RequesterDatabase* db = nullptr;  // null: subreports print nothing
  ReportLookup reports;             // null: the database's stored definitions
  // The reports that print this one as a subreport, outermost first.
  std::vector<std::string> chain;
};

// What one printing of a subreport gave its band.
struct SubreportPrint {
  std::vector<pages::Item> items;  // placed at the control's left and top in the band
  // Spans (top, bottom in the band) no page break may cut: the subreport's
  // bands that keep together.
  std::vector<std::pair<int, int>> keep;
  // The band records of its bands, control positions moved by the
  // control's left (none when only measured).
  std::vector<pages::BandRecord> records;
  int height = 0;  // of all its bands
  // The text boxes of its report footer by lower-case name; nullopt for
  // one whose expression failed.
  std::map<std::string, std::optional<Value>> totals;
};

class SubreportItems {
 public:
  // Reads, parses and checks the report of every subreport control of
  // `def` (and theirs, depth first), which must outlive this object, as
  // must context.db. Throws DefinitionError naming the control's place when
  // the report does not exist, contains the report that prints it (directly
  // or further down), nests deeper than kMaxSubreportDepth, cannot be read
  // or laid out over its record source, lacks a child field, uses [Page] or
  // [Pages] outside its page sections, or has no report-footer text box that
  // an expression of `def` reads through [control].[Report].[box].
  SubreportItems(const ReportDefinition& def, const SubreportContext& context);
  ~SubreportItems();
  SubreportItems(const SubreportItems&) = delete;
  SubreportItems& operator=(const SubreportItems&) = delete;

  // Prints subreport control `c` for the band row of `scope`; its rows read
  // the report's clock `now` and the request's `values`. `measure`: for
  // pagination only (no records, as BandMaker's Measure). Throws
  // DatabaseError (or the request's LimitError) when the rows fail.
  SubreportPrint print(const Control& c, const Scope& scope, double now, const RequestValues& values, bool measure);

 private:
  struct Child;
  // The rows of `child` that control `c` prints for the band row of `scope`.
  RowSet rowsFor(Child& child, const Control& c, const Scope& scope);

  std::string report_;
  RequesterDatabase* db_;
  std::map<const Control*, std::unique_ptr<Child>> children_;
  std::set<const Control*> warned_;
};

}  // namespace quorlin::engine
