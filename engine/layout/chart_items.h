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
// Each chart reads its rows once for each distinct set of master values in a
// request (once for an unlinked chart), however often the report is laid
// out: pagination's counting pass reads none (a chart's items stay inside
// its box, which alone gives the band's height and breaks), and what the
// writing passes read is kept as the chart draws it, its categories and
// labels, within a budget of points, never the rows themselves.
//
// Threads: single-threaded, as all of layout (text measurement, one
// database connection).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/data/requester_db.h"
#include "engine/layout/linked_rows.h"
#include "engine/pages/pages.h"
#include "engine/report/definition.h"
#include "engine/report/expression.h"
#include "engine/text/warnings.h"

namespace quorlin::engine {

class ChartItems {
 public:
  // The most categories (rows of its row source) one chart draws; rows past
  // it are not read, and a warning says so once for the chart. A thousand
  // bars on a page-wide chart are a hundredth of an inch each: more cannot
  // be told apart on paper.
  static constexpr std::size_t kMaxCategories = 1000;
  // The most points (a category's label and each of its values) kept for
  // reuse over one request, for all its charts together: about 10 MB. A
  // chart instance read past it is drawn and forgotten, read again if it
  // prints again.
  static constexpr std::size_t kKeptPoints = 200000;

  // Keeps `def` and `db` (which may be null: charts then print their box
  // alone), both outliving this object. With a database, every chart's row
  // source is checked now, without reading its rows: throws DefinitionError
  // naming the control's place when the source cannot be read (no such
  // query, bad SQL, a refused statement, a missing child field) or gives
  // fewer than two columns.
  ChartItems(const ReportDefinition& def, RequesterDatabase* db);
  ~ChartItems();
  ChartItems(const ChartItems&) = delete;
  ChartItems& operator=(const ChartItems&) = delete;

  // Appends the items of chart control `c` for the band row of `scope` to
  // `items`, at the control's place in its band: first one box over the
  // whole control (its backColor and borderColor), which keeps a page break
  // from cutting through the chart, then the chart, every item of it within
  // the box's height. With `boxOnly` (a band only measured) the box alone is
  // appended and no row is read. Throws DatabaseError (or the request's
  // LimitError) when the rows cannot be read.
  void append(const Control& c, const Scope& scope, bool boxOnly, std::vector<pages::Item>& items,
              MissingGlyphWarnings& glyphs);

 private:
  struct Data;  // a chart's rows as it draws them
  std::shared_ptr<const Data> dataFor(const Control& c, const Scope& scope);

  std::string report_;
  RequesterDatabase* db_;
  // What each chart drew, by the master values it was read for.
  std::map<const Control*, std::map<std::vector<Value>, std::shared_ptr<const Data>, MasterValuesLess>> kept_;
  std::size_t keptPoints_ = 0;
  std::set<const Control*> warned_, cut_;
};

}  // namespace quorlin::engine
