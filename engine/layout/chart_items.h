// engine/layout/chart_items.h: a chart control lowered into page items
// (internal to engine/layout).
//
// A chart is drawn by layout itself, not by a charting library: a library
// paints onto its own canvas, outside the page model every writer reads, so
// its labels would reach neither the PDF's text layer nor the snapshot. Here
// bars are boxes, axes are lines, wedges and series lines are path items and
// every label is a text item, so each writer (PDF, snapshot, HTML, RTF)
// prints the chart with what it already draws.
//
// The rows come from the control's rowSource through the requester
// database's read path (the same confinement as the record source); linked
// charts bind the band row's master values as parameters.
//
// Threads: single-threaded, as all of layout (text measurement, one
// database connection).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/data/requester_db.h"
#include "engine/pages/pages.h"
#include "engine/report/definition.h"
#include "engine/report/expression.h"
#include "engine/text/warnings.h"

namespace quorlin::engine {

class ChartItems {
 public:
  // Keeps `def` and `db` (which may be null: charts then print their box
  // alone), both outliving this object. With a database, every chart's row
  // source is checked now, without reading its rows: throws DefinitionError
  // naming the control's place when the source cannot be read (no such
  // query, bad SQL, a refused statement, a missing child field) or gives
  // fewer than two columns.
  ChartItems(const ReportDefinition& def, RequesterDatabase* db);

  // Appends the items of chart control `c` for the band row of `scope` to
  // `items`, at the control's place in its band: first one box over the
  // whole control (its backColor and borderColor), which keeps a page break
  // from cutting through the chart, then the chart. Throws DatabaseError
  // (or the request's LimitError) when the rows cannot be read.
  void append(const Control& c, const Scope& scope, std::vector<pages::Item>& items, MissingGlyphWarnings& glyphs);

 private:
  const RowSet& rowsFor(const Control& c, const Scope& scope);

  std::string report_;
  RequesterDatabase* db_;
  // The last rows each chart read, with the master values they were read for.
  std::map<const Control*, std::pair<std::vector<Value>, RowSet>> rows_;
  std::set<const Control*> warned_;
};

}  // namespace quorlin::engine
