// engine/layout/layout.h: from a report definition and its rows to pages.
//
// Layout runs in three stages, each in its own file: grouping.h sorts the
// rows and finds the groups (a pure function), bands.h builds every band
// (report header, group headers, detail, group footers, report footer) and
// measures its text with Qt's font metrics, and assembly.h breaks the bands
// into pages (paginate.h) and then adds the page headers and footers, when
// [Page] and [Pages] are known.
//
// A report is prepared once (its rows sorted and grouped, its pages
// counted) and then written to page sinks (engine/pages/page_sink.h) as
// often as asked, each time a page at a time, so that a report of any
// length is never held whole; layoutReport collects the whole model.
//
// Threads: single-threaded. Text measurement uses engine/text's shared font
// cache and a text box naming another one shares a recursion guard, neither
// of them locked. Locale: the report's (locale.h), put in force on the
// thread while it is prepared and written; the process's LANG is ignored.
// Date() and Now() default to serialNow(), which
// reads the process's time zone.
#pragma once

#include <cstddef>
#include <memory>

#include "engine/data/requester_db.h"
#include "engine/pages/page_sink.h"
#include "engine/pages/pages.h"
#include "engine/report/definition.h"
#include "engine/report/request_values.h"

namespace quorlin::engine {

struct LayoutOptions {
  // The report's Date() and Now() as a serial date; < 0 means the clock.
  double now = -1;
  // The request's P1 .. P10, read as [P1] .. [P10].
  RequestValues values;
  // Where charts read their rowSource and subreports their definitions
  // and rows; null prints them empty. Read through while layoutReport runs,
  // or while a PreparedReport lives.
  RequesterDatabase* database = nullptr;
  // The definition texts of the reports subreports name; null (or nullopt
  // for a name) reads the database's stored ones. An import of several
  // definitions at once gives its own first.
  ReportLookup reports;
};

// A report ready to be written: its rows in print order, its groups found,
// its pages counted, none of them kept.
class PreparedReport {
 public:
  // Keeps references to `def`, `rows` and options.database, which must
  // outlive it and stay as they are. Throws DefinitionError when the
  // definition names a field its rows do not have, or has a chart whose row
  // source the database cannot read (chart_items.h) or a subreport that
  // cannot print (subreport_items.h); DatabaseError when a subreport's rows
  // fail; limits::LimitError as layout passes a limit. Counting the pages
  // reads no chart's rows: those are read (and fail) as the report is written.
  PreparedReport(const ReportDefinition& def, const RowSet& rows, const LayoutOptions& options = {});
  // The same, holding `rows` itself: once sorted into print order (a copy
  // that layout reads in turn) the rows it was given are let go, so the
  // report holds its rows once.
  PreparedReport(const ReportDefinition& def, RowSet&& rows, const LayoutOptions& options = {});
  ~PreparedReport();
  PreparedReport(const PreparedReport&) = delete;
  PreparedReport& operator=(const PreparedReport&) = delete;

  std::size_t pageCount() const { return pageCount_; }
  const ReportDefinition& definition() const { return def_; }

  // Lays the report out and hands its pages and band records to `sink`,
  // begin() to finish(), a page at a time. Date() and Now() read the clock
  // of the preparation, so every write gives the same pages. A character no
  // installed font prints is warned of once for all writes. A control whose
  // expression fails shows "#Error". Throws what the sink throws and
  // limits::LimitError and DatabaseError; the sink then gets no finish().
  void write(pages::PageSink& sink);

 private:
  struct State;
  void prepare(const LayoutOptions& options);
  const ReportDefinition& def_;
  std::unique_ptr<State> state_;
  std::size_t pageCount_ = 0;
};

// Lays out `def` over `rows` and keeps the whole model; both are only read.
// Throws as PreparedReport does. A control whose expression fails on a row
// shows "#Error", and the report goes on.
pages::Pages layoutReport(const ReportDefinition& def, const RowSet& rows, const LayoutOptions& options = {});

// The local time now as a serial date, in the process's time zone (TZ).
double serialNow();

}  // namespace quorlin::engine
