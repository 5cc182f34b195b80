// server/queue/access.h: the automation interface of the report engine.
//
// The polling loop and report production drive the report engine only
// through these operations, so the loop runs over Quorlin's engine
// (engine_access.h) or over a small stand-in in tests, and both keep the same
// contract. A failing operation throws AutomationError, whose what() is the
// description stored with the request. One instance serves one thread.
//
// The terms of a request (its limits, its values P1 .. P10, how its CSV
// writes formula-like texts, its cancel token
// and the pump that keeps the window system answering) are part of the
// contract: every application and every wrapper takes them through
// beginRequest, so no layer between the loop and the engine can drop them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/app/application.h"
#include "engine/cancel/cancel.h"
#include "engine/export/csv_formulas.h"
#include "engine/limits/limits.h"
#include "engine/report/request_values.h"
#include "queuedb/execution_log.h"

namespace quorlin::queue {

// `kind` is how the request it ends is counted in the execution log: a
// wrapper that turns an engine's error into this one keeps the kind of the
// engine's error (outcomeKindOf, server/queue/outcome.h).
class AutomationError : public std::runtime_error {
 public:
  explicit AutomationError(const std::string& what, queuedb::OutcomeKind kind = queuedb::OutcomeKind::Failed)
      : std::runtime_error(what), kind_(kind) {}
  queuedb::OutcomeKind kind() const { return kind_; }

 private:
  queuedb::OutcomeKind kind_;
};

// Constants of the automation interface: report production passes them, and
// an engine refuses the values it does not serve.
inline constexpr int acViewNormal = 0;
inline constexpr int acViewPreview = 2;
inline constexpr int acWindowNormal = 0;
inline constexpr int acOutputReport = 3;
inline constexpr int acDefault = -1;
inline constexpr int acSavePrompt = 0;
inline constexpr int acExport = 1;
inline constexpr int acSpreadsheetTypeExcel8 = 8;
inline constexpr int acSpreadsheetTypeExcel12Xml = 10;
inline constexpr int acExportDelim = 2;
inline constexpr int acQuitSaveNone = 2;

// A saved query of the current database, used while that database stays open.
class QueryDef {
 public:
  virtual ~QueryDef() = default;
  virtual std::string SQL() const = 0;
  // Replaces the query's SQL; SQL the database refuses leaves the old text and throws.
  virtual void setSQL(const std::string& sql) = 0;
  virtual void Close() = 0;
};

// CurrentDb: the engine's current database, used while it stays open.
class Database {
 public:
  virtual ~Database() = default;
  // Looks a saved query up by name (letter case ignored); throws with a
  // message naming it when there is none.
  virtual std::unique_ptr<QueryDef> QueryDefs(const std::string& name) = 0;
};

class DoCmd {
 public:
  virtual ~DoCmd() = default;
  // view acViewPreview opens the report as the active object, acViewNormal
  // prints it. Throws naming the report when the database does not hold it,
  // and when no database is open.
  virtual void OpenReport(const std::string& reportName, int view,
                          const std::string& whereCondition, int windowMode) = 0;
  // objectName "" means the active object (throws when there is none);
  // outputFormat is an OutputTo text of engine/formats.
  virtual void OutputTo(int objectType, const std::string& objectName,
                        const std::string& outputFormat, const std::string& outputFile) = 0;
  // Closes the active window; does nothing when none is open.
  virtual void Close(int objectType, int save) = 0;
  // Writes the rows of the named table or query as a workbook; throws naming
  // it when the database holds no such object.
  // spreadsheetType acSpreadsheetTypeExcel8 writes an .xls workbook,
  // acSpreadsheetTypeExcel12Xml an .xlsx one.
  virtual void TransferSpreadsheet(int transferType, int spreadsheetType,
                                   const std::string& tableName, const std::string& fileName,
                                   bool hasFieldNames) = 0;
  // Writes the rows as comma-separated text (transferType acExportDelim, no
  // specification); throws as TransferSpreadsheet does.
  virtual void TransferText(int transferType, const std::string& specificationName,
                            const std::string& tableName, const std::string& fileName, bool hasFieldNames) = 0;
};

// What one request brings to the engine, from beginRequest to endRequest.
struct RequestTerms {
  // What the request may cost; a passed limit fails the operation under way
  // (and every later one of the request) with the limit's text.
  engine::limits::Limits limits;
  // The row's P1 .. P10, which the request's reports read as [P1] .. [P10].
  engine::RequestValues values;
  // How its comma-separated text writes a text a spreadsheet would take for
  // a formula ([output] csv_formulas).
  exporting::CsvFormulas csvFormulas = exporting::CsvFormulas::Neutralise;
  // Whether its PDFs are PDF/A-2b when their report does not say ([output] pdf_a).
  bool pdfA = false;
  // Polled inside the work; once requested, the operation under way throws
  // engine::Cancelled. Null: the request is never cancelled.
  const engine::Cancel* cancel = nullptr;
  // Run at the engine's polling points at most every `pumpInterval` (the
  // loop's turns to the window system and its lease renewals); it may
  // request `cancel`. Empty: nothing is run.
  std::function<void()> pump;
  std::chrono::milliseconds pumpInterval{40};
};

// One engine instance. At most one database is current at a time.
class AccessApplication {
 public:
  virtual ~AccessApplication() = default;
  // Starts one request: every operation until endRequest is made under
  // `terms` (time counts from here). `terms.cancel` must outlive the
  // request. A second beginRequest without endRequest ends the first.
  // Called and ended on the thread that makes the operations. Wrappers pass
  // the call on unchanged.
  virtual void beginRequest(const RequestTerms& terms) = 0;
  // Ends the request under way and gives back what it held; never fails, and
  // does nothing outside a request.
  virtual void endRequest() noexcept = 0;
  // Makes the existing database at `path` current; never creates a file.
  // Throws when one is already open (that one stays open), and when `path`
  // cannot be opened (a missing file, a folder, a file that is no database, an
  // empty path), which leaves no database open.
  virtual void OpenCurrentDatabase(const std::string& path, bool exclusive,
                                   const std::string& password) = 0;
  // Closes the current database and its active report. Throws when none is
  // open; afterwards none is open either way.
  virtual void CloseCurrentDatabase() = 0;
  // Owned by this instance.
  virtual quorlin::queue::DoCmd& DoCmd() = 0;
  // Throws when no database is open.
  virtual std::unique_ptr<Database> CurrentDb() = 0;
  // Closes the active report and the current database; never fails, and
  // calling it again is harmless.
  virtual void Quit(int option) = 0;
  virtual void setVisible(bool visible) = 0;
  // What the engine measured of the request under way or last ended
  // (engine::RequestFacts), for the execution log; unset measures where an
  // engine measures nothing. Never fails. Wrappers pass the call on.
  virtual engine::RequestFacts requestFacts() const = 0;
};

// Begins a request on `app` and ends it when the object goes, whatever ends
// the work. `app` must outlive the object.
class RequestScope {
 public:
  RequestScope(AccessApplication& app, const RequestTerms& terms) : app_(app) { app_.beginRequest(terms); }
  ~RequestScope() { app_.endRequest(); }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  AccessApplication& app_;
};

// Creates one engine instance per run. May throw (the run then ends).
using AccessFactory = std::function<std::unique_ptr<AccessApplication>()>;

}  // namespace quorlin::queue
