#include "engine/app/application.h"

#include <stdexcept>
#include <vector>

#include "engine/export/export.h"
#include "engine/formats/formats.h"
#include "engine/layout/layout.h"
#include "engine/render/render.h"
#include "engine/render/snapshot.h"
#include "engine/report/definition.h"

namespace quorlin::engine {

pages::Pages openReport(RequesterDatabase& db, const std::string& name, const std::string& whereCondition,
                        double now, const RequestValues& values) {
  auto text = db.reportDefinition(name);
  if (!text) throw std::runtime_error("The report '" + name + "' does not exist in database '" + db.path() + "'.");
  ReportDefinition def = parseDefinition(*text, pictures::databaseFolder(db.path()));
  RowSet rows = db.selectRows(def.recordSource, whereCondition);
  LayoutOptions options;
  options.now = now;
  options.values = values;
  options.database = &db;
  return layoutReport(def, rows, options);
}

void writeReport(const pages::Pages& report, const std::string& format, const std::string& path) {
  // PDF and snapshots are drawn here; the other formats have their writers.
  if (const formats::ReportFormat* row = formats::byOutputTo(format)) {
    switch (row->writer) {
      case formats::Writer::Snapshot: return render::writeSnapshot(report, path);
      case formats::Writer::Pdf: return render::writePdf(report, path);
      case formats::Writer::RichText:
      case formats::Writer::Html:
      case formats::Writer::ReportWorkbook:
      case formats::Writer::ReportXlsx:
        if (auto writer = exporting::pagesWriterFor(row->outputTo)) return writer(report, path);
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

void transferSpreadsheet(RequesterDatabase& db, const std::string& name, const std::string& path,
                         bool hasFieldNames, formats::Writer writer) {
  if (!formats::isRawRows(writer)) throw std::invalid_argument("transferSpreadsheet writes raw rows only.");
  const std::string stored = db.tableOrView(name);
  auto rows = db.selectAll(stored);
  switch (writer) {
    case formats::Writer::RawXlsx: return exporting::writeRawXlsx(rows, stored, path, hasFieldNames);
    case formats::Writer::RawCsv: return exporting::writeRawCsv(rows, path, hasFieldNames);
    default: return exporting::writeRawWorkbook(rows, stored, path, hasFieldNames);
  }
}

namespace {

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
    limits::checkpoint();
    throw;
  }
}

}  // namespace

Application::Application(PrintHook printer) : printer_(std::move(printer)) {}
Application::~Application() = default;

void Application::OpenCurrentDatabase(const std::string& path) {
  if (db_) throw std::runtime_error("The database '" + db_->path() + "' is already open; close it first.");
  // The requester's connection stops a long query at the request's limits
  // and once the request is cancelled (engine/cancel), not at its end.
  db_ = std::make_unique<RequesterDatabase>(path);
}

void Application::CloseCurrentDatabase() {
  if (!db_) throw std::runtime_error("There is no current database to close.");
  active_.reset();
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
  pages::Pages report =
      withinLimits([&] { return openReport(CurrentDb(), reportName, whereCondition, -1, values_); });
  if (!report.pages.empty()) lastPage_ = report.pages.back();
  if (view == 2) {
    active_ = std::move(report);
    return;
  }
  if (!printer_) throw std::runtime_error("No printer is installed.");
  withinLimits([&] { printer_([&report](const std::string& pdfPath) { render::writePdf(report, pdfPath); }); });
}

void Application::OutputTo(const std::string& objectName, const std::string& format, const std::string& path) {
  if (objectName.empty()) {
    if (!active_) throw std::runtime_error("There is no active report to output; open one in preview first.");
    withinLimits([&] { writeReport(*active_, format, path); });
    return;
  }
  withinLimits([&] { writeReport(openReport(CurrentDb(), objectName, "", -1, values_), format, path); });
}

void Application::Close() { active_.reset(); }

void Application::TransferSpreadsheet(const std::string& tableName, const std::string& path, bool hasFieldNames,
                                      formats::Writer writer) {
  if (writer == formats::Writer::RawCsv) throw std::invalid_argument("Text is TransferText's.");
  withinLimits([&] { transferSpreadsheet(CurrentDb(), tableName, path, hasFieldNames, writer); });
}

void Application::TransferText(const std::string& tableName, const std::string& path, bool hasFieldNames) {
  withinLimits([&] { transferSpreadsheet(CurrentDb(), tableName, path, hasFieldNames, formats::Writer::RawCsv); });
}

std::string Application::querySql(const std::string& queryName) {
  return withinLimits([&] { return CurrentDb().viewSql(queryName); });
}

void Application::setQuerySql(const std::string& queryName, const std::string& sql) {
  withinLimits([&] { CurrentDb().replaceView(queryName, sql); });
}

void Application::beginRequest(const limits::Limits& limits, const RequestValues& values) {
  request_.reset();
  request_.emplace(limits);
  values_ = values;
}

void Application::endRequest() {
  request_.reset();
  values_ = {};
}

void Application::Quit() {
  active_.reset();
  db_.reset();
}

}  // namespace quorlin::engine
