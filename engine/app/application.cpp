/*
 * Opens stored reports over a database, writes them through page sinks and exports raw rows, with
 * one Application object holding the current database, the previewed report and the settings of
 * the request under way. Opening reads the definition and rows and counts the pages; each later
 * write lays the pages out again into a sink chosen by format. Application's output passes go
 * through a tee that times the writer and keeps the last page. Work on the database runs inside
 * withinLimits, so a passed limit is what the caller sees. A report refers to its database, so
 * reports are dropped before the database is.
 */
#include "engine/app/application.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "engine/export/export.h"
#include "engine/formats/formats.h"
#include "engine/layout/layout.h"
#include "engine/layout/picture_fields.h"
#include "engine/render/render.h"
#include "engine/render/snapshot.h"
#include "engine/report/definition.h"

namespace quorlin::engine {
namespace {
// The steady clock keeps a measure from jumping or going negative when the system time is changed.
double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}
// Adds `seconds` to a measure that may not be set yet.
void add(std::optional<double>& measure, double seconds) { measure = measure.value_or(0) + seconds; }
}  // namespace

OpenedReport::OpenedReport(RequesterDatabase& db, const std::string& name, const std::string& whereCondition,
                           double now, const RequestValues& values, bool pdfA)
    : snapshot_(db) {
  auto text = db.reportDefinition(name);
  if (!text) throw MissingObject("The report '" + name + "' does not exist in database '" + db.path() + "'.");
  def_ = parseDefinition(*text, pictures::databaseFolder(db.path()));
  if (!def_.pdfA) def_.pdfA = pdfA;
  LayoutOptions options;
  options.now = now;
  options.values = values;
  options.database = &db;
  const auto read = std::chrono::steady_clock::now();
  // The callback lets readPictureRows hand its measured picture columns to the query that fetches
  // the rows, so the SELECT runs inside this call and counts as reading time.
  RowSet rows = readPictureRows(def_, [&](const MeasuredColumns& pictures) {
    return db.selectRows(def_.recordSource, whereCondition, RequesterDatabase::kAllRows, pictures);
  });
  // Taken before the rows are moved into the prepared report; afterwards `rows` no longer tells
  // the count.
  rowCount_ = rows.rows.size();
  // One instant ends the reading measure and starts the layout measure, so no time falls between
  // the two or counts twice.
  const auto laidOut = std::chrono::steady_clock::now();
  prepared_ = std::make_unique<PreparedReport>(def_, std::move(rows), options);
  readSeconds_ = std::chrono::duration<double>(laidOut - read).count();
  layoutSeconds_ = secondsSince(laidOut);
}

pages::Pages openReport(RequesterDatabase& db, const std::string& name, const std::string& whereCondition,
                        double now, const RequestValues& values) {
  // The report, and its snapshot with it, ends on return; only the collected pages go to the
  // caller.
  OpenedReport report(db, name, whereCondition, now, values);
  pages::CollectingSink sink;
  report.write(sink);
  return sink.take();
}

std::unique_ptr<pages::PageSink> reportSink(const std::string& format, const std::string& path) {
  // PDF and snapshots are drawn here; the other formats have their writers
  // (RAW has none: it is rows, not a report, and TransferSpreadsheet's).
  if (const formats::ReportFormat* row = formats::byOutputTo(format)) {
    // A case that breaks out instead of returning reaches the error below, so a raw-rows format
    // gets the same message as an unknown text.
    switch (row->writer) {
      case formats::Writer::Snapshot: return render::snapshotSink(path);
      case formats::Writer::Pdf: return render::pdfSink(path);
      case formats::Writer::RichText:
      case formats::Writer::Html:
      case formats::Writer::ReportWorkbook:
      case formats::Writer::ReportXlsx:
        // An empty function from sinkFor is not called; the format then counts as unsupported.
        if (auto sink = exporting::sinkFor(row->outputTo)) return sink(path);
        break;
      case formats::Writer::RawWorkbook:  // rows, not a report: TransferSpreadsheet's
      case formats::Writer::RawXlsx:
      case formats::Writer::RawCsv: break;
    }
  }
  std::vector<std::string> accepted;
  for (const formats::ReportFormat* f : formats::outputToFormats())
    accepted.push_back("\"" + std::string(f->outputTo) + "\"");
  throw std::runtime_error("The output format '" + format + "' is not supported; use " +
                           formats::inWords(accepted) + ".");
}

void writeReport(OpenedReport& report, const std::string& format, const std::string& path) {
  // The sink comes first, so an unsupported format throws before any page is laid out.
  auto sink = reportSink(format, path);
  report.write(*sink);
}

void writeReport(const pages::Pages& report, const std::string& format, const std::string& path) {
  pages::replay(report, *reportSink(format, path));
}

void transferSpreadsheet(RequesterDatabase& db, const std::string& name, const std::string& path,
                         bool hasFieldNames, formats::Writer writer, exporting::CsvFormulas csvFormulas) {
  if (!formats::isRawRows(writer)) throw std::invalid_argument("transferSpreadsheet writes raw rows only.");
  // The stored spelling, not the caller's, is used for the query and the sheet name, so a
  // different letter case in `name` does not show in the workbook.
  const std::string stored = db.tableOrView(name);
  auto rows = db.selectAll(stored);
  switch (writer) {
    case formats::Writer::RawXlsx: return exporting::writeRawXlsx(rows, stored, path, hasFieldNames);
    case formats::Writer::RawCsv: return exporting::writeRawCsv(rows, path, hasFieldNames, csvFormulas);
    // After the isRawRows check, this is the branch for RawWorkbook.
    default: return exporting::writeRawWorkbook(rows, stored, path, hasFieldNames);
  }
}

namespace {

// Passes everything on to `inner`, keeping a copy of the last page.
class LastPageTee : public pages::PageSink {
 public:
  // Both arguments are held by reference and must outlive the tee.
  LastPageTee(pages::PageSink& inner, std::optional<pages::Page>& last) : inner_(inner), last_(last) {}
  void begin(const pages::DocumentInfo& info) override {
    count_ = info.pageCount;
    timed([&] { inner_.begin(info); });
  }
  void page(pages::Page&& page) override {
    // Copied before the move below empties the page. With a count of 3, the third call makes the
    // copy; a write that fails earlier leaves the previously kept page in place.
    if (++seen_ == count_) last_ = page;
    timed([&] { inner_.page(std::move(page)); });
  }
  void band(pages::BandRecord&& record) override { timed([&] { inner_.band(std::move(record)); }); }
  void finish() override { timed([&] { inner_.finish(); }); }
  // The time spent inside the writer, and the pages it was given.
  double writeSeconds() const { return writeSeconds_; }
  std::size_t pages() const { return seen_; }

 private:
  template <typename F>
  void timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    // The destructor adds the time even when `f` throws, so a failed write still shows what it
    // cost.
    struct Add {
      double& total;
      std::chrono::steady_clock::time_point start;
      ~Add() { total += secondsSince(start); }
    } add{writeSeconds_, start};
    f();
  }
  double writeSeconds_ = 0;
  pages::PageSink& inner_;
  std::optional<pages::Page>& last_;
  std::size_t count_ = 0, seen_ = 0;
};

// An operation that failed because its SQL was interrupted, or for any other
// reason once the request's limit was passed, fails with the limit's text:
// that is the cause a caller can act on.
template <typename F>
auto withinLimits(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const limits::LimitError&) {
    throw;
  } catch (...) {
    // Throws the limit's error in place of the current one if a limit has been passed; when it
    // returns, the original exception goes on unchanged.
    limits::checkpoint();
    throw;
  }
}

}  // namespace

Application::Application(PrintHook printer) : printer_(std::move(printer)) {}
// Members are destroyed in reverse order of declaration, so the active report goes before the
// database it reads.
Application::~Application() = default;

void Application::OpenCurrentDatabase(const std::string& path) {
  if (db_) throw std::runtime_error("The database '" + db_->path() + "' is already open; close it first.");
  // The requester's connection stops a long query at the request's limits
  // and once the request is cancelled (engine/cancel), not at its end.
  db_ = std::make_unique<RequesterDatabase>(path);
}

void Application::CloseCurrentDatabase() {
  if (!db_) throw std::runtime_error("There is no current database to close.");
  // The report must go first: it holds a snapshot of the database and a reference to it.
  Close();
  db_.reset();
}

RequesterDatabase& Application::CurrentDb() {
  if (!db_) throw std::runtime_error("There is no current database; open one first.");
  return *db_;
}

void Application::OpenReport(const std::string& reportName, int view, const std::string& whereCondition) {
  if (view != 0 && view != 2)
    throw std::runtime_error("The view " + std::to_string(view) + " for the report '" + reportName +
                             "' is not supported (0 prints, 2 previews).");
  auto report = withinLimits(
      [&] { return std::make_unique<OpenedReport>(CurrentDb(), reportName, whereCondition, -1, values_, pdfA_); });
  noteOpened(*report);
  if (view == 2) {
    // Reached only once the new report has opened, so a failed opening leaves the earlier preview
    // active. The cached model belongs to the old report and must go with it.
    activeModel_.reset();
    active_ = std::move(report);
    return;
  }
  // Checked after opening, so a preview needs no printer and a missing report is reported as such.
  if (!printer_) throw std::runtime_error("No printer is installed.");
  withinLimits([&] {
    // The PDF sink is made only when the hook calls back with a path; a hook that never calls
    // writes nothing.
    printer_([&](const std::string& pdfPath) { writeKeepingLastPage(*report, *render::pdfSink(pdfPath)); });
  });
}

void Application::writeKeepingLastPage(OpenedReport& report, pages::PageSink& sink) {
  LastPageTee tee(sink, lastPage_);
  const auto start = std::chrono::steady_clock::now();
  // Declared after `tee`, so it is destroyed while the tee still exists. A pass of 5 s with 2 s
  // inside the writer adds 2 to writing and 3 to layout.
  struct Note {  // measured however the write ends
    RequestFacts& facts;
    const LastPageTee& tee;
    std::chrono::steady_clock::time_point start;
    ~Note() {
      add(facts.writeSeconds, tee.writeSeconds());
      add(facts.layoutSeconds, std::max(0.0, secondsSince(start) - tee.writeSeconds()));
      facts.pages = static_cast<std::int64_t>(tee.pages());
    }
  } note{facts_, tee, start};
  report.write(tee);
}

void Application::noteOpened(const OpenedReport& report) {
  add(facts_.readSeconds, report.readSeconds());
  add(facts_.layoutSeconds, report.layoutSeconds());
  // Seconds add up over a request's reports, but the row count is replaced: reports of 10 and then
  // 4 rows leave 4.
  facts_.rows = static_cast<std::int64_t>(report.rowCount());
}

const pages::Pages* Application::activeReport() {
  if (!active_) return nullptr;
  if (!activeModel_) {
    pages::CollectingSink sink;
    withinLimits([&] { active_->write(sink); });
    // Stored only after a complete write, so a failed layout leaves no partial model and the next
    // call tries again.
    activeModel_ = sink.take();
  }
  return &*activeModel_;
}

void Application::OutputTo(const std::string& objectName, const std::string& format, const std::string& path) {
  if (objectName.empty()) {
    if (!active_) throw std::runtime_error("There is no active report to output; open one in preview first.");
    withinLimits([&] { writeKeepingLastPage(*active_, *reportSink(format, path)); });
    return;
  }
  withinLimits([&] {
    // A named report is opened afresh for this output and dropped afterwards; a report in preview
    // stays active.
    OpenedReport report(CurrentDb(), objectName, "", -1, values_);
    noteOpened(report);
    writeKeepingLastPage(report, *reportSink(format, path));
  });
}

void Application::Close() {
  active_.reset();
  activeModel_.reset();
}

void Application::TransferSpreadsheet(const std::string& tableName, const std::string& path, bool hasFieldNames,
                                      formats::Writer writer) {
  if (writer == formats::Writer::RawCsv) throw std::invalid_argument("Text is TransferText's.");
  const auto start = std::chrono::steady_clock::now();
  withinLimits([&] { transferSpreadsheet(CurrentDb(), tableName, path, hasFieldNames, writer); });
  // Reached only when the export succeeds; a failed one adds no time.
  add(facts_.writeSeconds, secondsSince(start));
}

void Application::TransferText(const std::string& tableName, const std::string& path, bool hasFieldNames) {
  const auto start = std::chrono::steady_clock::now();
  withinLimits([&] {
    transferSpreadsheet(CurrentDb(), tableName, path, hasFieldNames, formats::Writer::RawCsv, csvFormulas_);
  });
  add(facts_.writeSeconds, secondsSince(start));
}

std::string Application::querySql(const std::string& queryName) {
  return withinLimits([&] { return CurrentDb().viewSql(queryName); });
}

void Application::setQuerySql(const std::string& queryName, const std::string& sql) {
  // The snapshot stays ended even if the replacement below fails; the report itself remains open.
  if (active_) active_->endSnapshot();
  withinLimits([&] { CurrentDb().replaceView(queryName, sql); });
}

void Application::beginRequest(const limits::Limits& limits, const RequestValues& values,
                               exporting::CsvFormulas csvFormulas, bool pdfA) {
  request_.reset();
  request_.emplace(limits);
  // Measures are cleared here and not in endRequest, so they can still be read once the request is
  // over.
  facts_ = {};
  values_ = values;
  csvFormulas_ = csvFormulas;
  pdfA_ = pdfA;
}

void Application::endRequest() {
  if (active_) active_->endSnapshot();
  request_.reset();
  values_ = {};
  csvFormulas_ = exporting::CsvFormulas::Neutralise;
  pdfA_ = false;
}

// Unlike CloseCurrentDatabase, this accepts having no database open, and it keeps the same order:
// report first, then database.
void Application::Quit() {
  Close();
  db_.reset();
}

}  // namespace quorlin::engine
