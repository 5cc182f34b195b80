// engine/app/application.h: the report engine as one application object.
//
// The operations the queue server drives (open and close the current
// database, open a report in preview or print it, write the active report
// in a format, close it, export a query's rows, rewrite a saved query) over
// the engine's own databases, layout and writers. One object serves one
// thread; every failure is a std::runtime_error whose text names the object.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/data/requester_db.h"
#include "engine/export/csv_formulas.h"
#include "engine/formats/formats.h"
#include "engine/layout/layout.h"
#include "engine/limits/limits.h"
#include "engine/pages/page_sink.h"
#include "engine/pages/pages.h"
#include "engine/report/definition.h"
#include "engine/report/request_values.h"

namespace quorlin::engine {

// Printing: the printer receives a function that writes the report as a PDF
// to a path, and calls it (synchronously) with the path its driver resolves.
using PdfWriterFn = std::function<void(const std::string& pdfPath)>;
using PrintHook = std::function<void(const PdfWriterFn& writePdf)>;

// A stored report opened for output: its definition and rows read, its
// pages counted (PreparedReport), none of them held. Writing it lays it out
// again a page at a time, so its memory does not grow with its pages.
// Charts read their row sources from `db` while it is laid out: `db` must
// outlive the report. From its opening until endSnapshot() or its end it
// holds one snapshot of `db` (RequesterDatabase::beginSnapshot): its
// definition, its rows, both passes and every subreport and chart read the
// database as it was when the report opened.
class OpenedReport {
 public:
  // Opens the stored report `name` of `db` filtered by `whereCondition`, its
  // expressions reading `values` as [P1] .. [P10]. Throws when the report
  // does not exist, its definition or its SQL fails, or layout passes a
  // limit. `pdfA` is the PDF/A choice for a report whose definition makes none.
  OpenedReport(RequesterDatabase& db, const std::string& name, const std::string& whereCondition, double now = -1,
               const RequestValues& values = {}, bool pdfA = false);
  OpenedReport(const OpenedReport&) = delete;
  OpenedReport& operator=(const OpenedReport&) = delete;

  std::size_t pageCount() const { return prepared_->pageCount(); }
  // Hands every page to `sink` (see PreparedReport::write). Written after
  // endSnapshot(), it reads the database as it is then, and a change since
  // the pages were counted fails it with DatabaseChanged.
  void write(pages::PageSink& sink) { prepared_->write(sink); }
  // What opening cost: reading the record source's rows (how many), and
  // the first layout pass that counted the pages (with the rows charts and
  // subreports read meanwhile).
  double readSeconds() const { return readSeconds_; }
  double layoutSeconds() const { return layoutSeconds_; }
  std::size_t rowCount() const { return rowCount_; }

  // Lets go of the report's snapshot (its request has ended, or a saved
  // query is rewritten), so the database's writers are no longer held
  // back by it. Never throws.
  void endSnapshot() noexcept { snapshot_.release(); }

 private:
  ReadSnapshot snapshot_;  // made first: every read of the report is inside it
  double readSeconds_ = 0, layoutSeconds_ = 0;
  std::size_t rowCount_ = 0;
  ReportDefinition def_;
  std::unique_ptr<PreparedReport> prepared_;  // holds the rows
};

// Lays out the stored report `name` of `db` filtered by `whereCondition` and
// keeps the whole model. Throws as OpenedReport does.
pages::Pages openReport(RequesterDatabase& db, const std::string& name, const std::string& whereCondition,
                        double now = -1, const RequestValues& values = {});

// The writer of `format` (an OutputTo text of engine/formats) for `path`, as
// a page sink; any other text is an error naming it, thrown before any file
// is made.
std::unique_ptr<pages::PageSink> reportSink(const std::string& format, const std::string& path);

// Writes `report` in `format` to `path`, a page at a time.
void writeReport(OpenedReport& report, const std::string& format, const std::string& path);
// Writes a whole model in `format` to `path`.
void writeReport(const pages::Pages& report, const std::string& format, const std::string& path);

// Writes every row of the table or saved query `name` of `db` (letter case
// ignored) with `writer`, one of the raw-rows writers of engine/formats
// (formats::isRawRows): a workbook whose sheet bears the stored name, or
// comma-separated text (its formula-like texts as `csvFormulas` says); field
// names first when `hasFieldNames`. Only reads `db`. Throws when there is
// no such table or query, or when the rows or the file fail;
// std::invalid_argument for a writer of reports.
void transferSpreadsheet(RequesterDatabase& db, const std::string& name, const std::string& path,
                         bool hasFieldNames, formats::Writer writer = formats::Writer::RawWorkbook,
                         exporting::CsvFormulas csvFormulas = exporting::CsvFormulas::Neutralise);

// What the engine measured of one request, beginRequest to endRequest, for
// the execution log: the time its reports spent reading rows, laying out
// pages and writing the file (time inside the writer is writing, the rest
// of an output pass laying out), and the rows and pages. Raw exports read
// their rows while writing them, so their time is all writing and their
// rows are not counted. Unset where nothing was measured.
struct RequestFacts {
  std::optional<double> readSeconds, layoutSeconds, writeSeconds;
  std::optional<std::int64_t> rows, pages;
};

class Application {
 public:
  // `printer` receives OpenReport's normal-view prints; without one, a print
  // fails with "No printer is installed."
  explicit Application(PrintHook printer = {});
  ~Application();

  // Opens an existing database file as the current database. Throws when a
  // database is already open or the file cannot be opened.
  void OpenCurrentDatabase(const std::string& path);
  // Closes the current database (and the active report). Throws when none is open.
  void CloseCurrentDatabase();
  bool hasCurrentDatabase() const { return db_ != nullptr; }
  // The current database; throws when none is open.
  RequesterDatabase& CurrentDb();

  // acViewPreview (2): the report, filtered, becomes the active object.
  // acViewNormal (0): the report is printed through the print hook.
  void OpenReport(const std::string& reportName, int view, const std::string& whereCondition);
  // Writes the active object (objectName "") or the named report in `format`.
  void OutputTo(const std::string& objectName, const std::string& format, const std::string& path);
  // Closes the active window; nothing happens when none is open.
  void Close();
  // Writes the rows of a table or saved query as a workbook: `writer` is
  // RawWorkbook (.xls) or RawXlsx (.xlsx).
  void TransferSpreadsheet(const std::string& tableName, const std::string& path, bool hasFieldNames,
                           formats::Writer writer = formats::Writer::RawWorkbook);
  // Writes them as comma-separated text, formula-like texts as the request
  // says (neutralised outside a request).
  void TransferText(const std::string& tableName, const std::string& path, bool hasFieldNames);

  // The saved query's SELECT text, and its replacement (see RequesterDatabase);
  // a replacement ends the snapshot of a report open in preview first.
  std::string querySql(const std::string& queryName);
  void setQuerySql(const std::string& queryName, const std::string& sql);

  // Closes the active report and the current database; never fails.
  void Quit();
  // The engine has no window; visibility is kept only to be asked for.
  void setVisible(bool visible) { visible_ = visible; }
  bool visible() const { return visible_; }
  // Replaces the print hook for later normal-view OpenReport calls.
  void setPrinter(PrintHook printer) { printer_ = std::move(printer); }

  // One request: from beginRequest until endRequest every operation counts
  // against `limits` (time from beginRequest on, memory beyond what the
  // process held then, pages of each report), and one that passes a limit
  // throws limits::LimitError naming it, and the reports opened read
  // `values` as [P1] .. [P10], and its comma-separated text writes
  // formula-like texts as `csvFormulas` says, and its PDFs are PDF/A-2b when
  // `pdfA` and their report does not say otherwise. A second beginRequest ends
  // the first. endRequest gives the memory the request freed back to the
  // system; it never fails and does nothing outside a request. Operations
  // outside a request have no limits. The request belongs to the calling
  // thread, which must be the one that makes the calls. endRequest also
  // ends the snapshot of a report still open in preview (OpenedReport).
  void beginRequest(const limits::Limits& limits, const RequestValues& values = {},
                    exporting::CsvFormulas csvFormulas = exporting::CsvFormulas::Neutralise, bool pdfA = false);
  void endRequest();
  // The measures of the request under way or, after endRequest, of the last
  // one; reset by beginRequest.
  const RequestFacts& requestFacts() const { return facts_; }

  // The whole model of the active report, if a preview is open: laid out
  // at the first call and kept until Close, in memory that grows with the
  // report (for tests and windows; OutputTo writes a page at a time).
  // Throws as OutputTo's layout does.
  const pages::Pages* activeReport();
  // The active report's page count, known since OpenReport; 0 without one.
  std::size_t activePageCount() const { return active_ ? active_->pageCount() : 0; }
  // The last page of the report written or printed last; null before the
  // first. Kept so a window can show what the engine did.
  const pages::Page* lastLaidOutPage() const { return lastPage_ ? &*lastPage_ : nullptr; }

 private:
  // Writes `report` to `sink`, keeping its last page.
  void writeKeepingLastPage(OpenedReport& report, pages::PageSink& sink);

  PrintHook printer_;
  std::unique_ptr<RequesterDatabase> db_;
  std::unique_ptr<OpenedReport> active_;
  std::optional<pages::Pages> activeModel_;
  std::optional<pages::Page> lastPage_;
  bool visible_ = false;
  std::optional<limits::RequestBudget> request_;
  RequestValues values_;  // the request's; all Null outside one
  exporting::CsvFormulas csvFormulas_ = exporting::CsvFormulas::Neutralise;  // the request's
  bool pdfA_ = false;  // the request's default for reports that do not say
  RequestFacts facts_;
  // Adds the measures of an opened report to facts_.
  void noteOpened(const OpenedReport& report);
};

}  // namespace quorlin::engine
