/*
 * Adapts the report engine to the automation interface. One EngineAccess owns the
 * engine::Application; the command, database and query objects it hands out only refer to it, so
 * they must not outlive it. Most calls run inside automate: arguments the engine has no
 * counterpart for are refused first, then the call is forwarded, and a failure comes out as an
 * AutomationError. beginRequest and endRequest bracket the work, setting up the cancel scope and
 * the engine's budget and taking them down in reverse.
 */
#include "server/queue/engine_access.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "platform/printers.h"
#include "server/queue/outcome.h"

namespace quorlin::queue {
namespace {

// Runs an engine call, turning its failures into automation errors.
template <typename F>
auto automate(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const AutomationError&) {
    // Has to stand before the next handler, which would match this class too and build a second
    // error from it. So a refusal thrown inside f, such as the ReportMissing of QueryDefs, passes
    // through as it is.
    throw;
  } catch (const std::exception& e) {
    // The kind is settled here because the engine's exception class is lost afterwards: a
    // LimitError, for instance, leaves as an AutomationError of kind Limit with the same text.
    throw AutomationError(e.what(), outcomeKindOf(e));
  }
}

// Holds a name, not a handle: each call looks the query up again through the application.
class EngineQueryDef : public QueryDef {
 public:
  EngineQueryDef(engine::Application& app, std::string name) : app_(app), name_(std::move(name)) {}
  std::string SQL() const override {
    return automate([&] { return app_.querySql(name_); });
  }
  void setSQL(const std::string& sql) override {
    automate([&] { app_.setQuerySql(name_, sql); });
  }
  // Nothing to release or save, since setSQL has already passed the text on.
  void Close() override {}

 private:
  engine::Application& app_;
  std::string name_;
};

class EngineDatabase : public Database {
 public:
  explicit EngineDatabase(engine::Application& app) : app_(app) {}
  std::unique_ptr<QueryDef> QueryDefs(const std::string& name) override {
    return automate([&]() -> std::unique_ptr<QueryDef> {
      auto& db = app_.CurrentDb();
      auto stored = db.findView(name);
      if (!stored)
        throw AutomationError("The query '" + name + "' does not exist in database '" + db.path() + "'.",
                              queuedb::OutcomeKind::ReportMissing);
      // Keeps the name findView gave back, not the caller's spelling of it.
      return std::make_unique<EngineQueryDef>(app_, *stored);
    });
  }

 private:
  engine::Application& app_;
};

class EngineDoCmd : public DoCmd {
 public:
  explicit EngineDoCmd(engine::Application& app) : app_(app) {}

  void OpenReport(const std::string& reportName, int view, const std::string& whereCondition,
                  int windowMode) override {
    automate([&] {
      // The engine call takes no window mode, so another mode is refused here instead of being
      // dropped silently.
      if (windowMode != acWindowNormal)
        throw AutomationError("The window mode " + std::to_string(windowMode) + " is not supported.");
      app_.OpenReport(reportName, view, whereCondition);
    });
  }
  void OutputTo(int objectType, const std::string& objectName, const std::string& outputFormat,
                const std::string& outputFile) override {
    automate([&] {
      if (objectType != acOutputReport)
        throw AutomationError("Only reports can be output (object type " + std::to_string(acOutputReport) + ").");
      app_.OutputTo(objectName, outputFormat, outputFile);
    });
  }
  // Both arguments are ignored; what is closed is up to the engine alone.
  void Close(int, int) override { app_.Close(); }
  void TransferSpreadsheet(int transferType, int spreadsheetType, const std::string& tableName,
                           const std::string& fileName, bool hasFieldNames) override {
    automate([&] {
      if (transferType != acExport) throw AutomationError("Only exporting spreadsheets is supported.");
      // Leaves only 8 and 10 for the choice below, where 8 gives RawWorkbook and everything else
      // RawXlsx; without this check an unknown type would be written as .xlsx.
      if (spreadsheetType != acSpreadsheetTypeExcel8 && spreadsheetType != acSpreadsheetTypeExcel12Xml)
        throw AutomationError("The spreadsheet type " + std::to_string(spreadsheetType) +
                              " is not supported; use Excel 97-2003 (8) or Excel Workbook (10).");
      app_.TransferSpreadsheet(tableName, fileName, hasFieldNames,
                               spreadsheetType == acSpreadsheetTypeExcel8 ? formats::Writer::RawWorkbook
                                                                          : formats::Writer::RawXlsx);
    });
  }
  void TransferText(int transferType, const std::string& specificationName, const std::string& tableName,
                    const std::string& fileName, bool hasFieldNames) override {
    automate([&] {
      if (transferType != acExportDelim) throw AutomationError("Only exporting delimited text is supported.");
      if (!specificationName.empty())
        throw AutomationError("Export specifications are not supported ('" + specificationName + "').");
      app_.TransferText(tableName, fileName, hasFieldNames);
    });
  }

 private:
  engine::Application& app_;
};

class EngineAccess : public AccessApplication {
 public:
  explicit EngineAccess(engine::PrintHook printer) : app_(std::move(printer)), doCmd_(app_) {}

  void OpenCurrentDatabase(const std::string& path, bool, const std::string& password) override {
    automate([&] {
      // Checked before the engine is touched, so a refused password leaves the current database as
      // it was. The exclusive flag is ignored.
      if (!password.empty()) throw AutomationError("Databases with a password are not supported.");
      app_.OpenCurrentDatabase(path);
    });
  }
  void CloseCurrentDatabase() override {
    automate([&] { app_.CloseCurrentDatabase(); });
  }
  quorlin::queue::DoCmd& DoCmd() override { return doCmd_; }
  std::unique_ptr<Database> CurrentDb() override {
    return automate([&]() -> std::unique_ptr<Database> {
      app_.CurrentDb();  // fails when no database is open
      // The wrapper refers to the application, so each QueryDefs call asks for the database that
      // is current by then.
      return std::make_unique<EngineDatabase>(app_);
    });
  }
  void Quit(int) override { app_.Quit(); }
  void setVisible(bool visible) override { app_.setVisible(visible); }
  void beginRequest(const RequestTerms& terms) override {
    // Ends a request still open in the proper order; emplace alone would destroy its scope while
    // the engine's request was still under way.
    endRequest();
    // The scope comes first and goes last: the budget's checks poll it.
    cancelScope_.emplace(terms.cancel ? *terms.cancel : neverCancelled_, terms.pump, terms.pumpInterval);
    app_.beginRequest(terms.limits, terms.values, terms.csvFormulas, terms.pdfA);
  }
  void endRequest() noexcept override {
    // The engine's request ends while the scope is still in place. Resetting an empty scope does
    // nothing, so a repeated call is harmless to it.
    app_.endRequest();
    cancelScope_.reset();
  }
  engine::RequestFacts requestFacts() const override { return app_.requestFacts(); }
  const engine::Application& engine() const { return app_; }

 private:
  engine::Application app_;
  EngineDoCmd doCmd_;
  // Stands in when the terms bring no cancel token. Declared before cancelScope_, so it is
  // destroyed after it.
  const engine::Cancel neverCancelled_;
  std::optional<engine::CancelScope> cancelScope_;
};

}  // namespace

std::unique_ptr<AccessApplication> makeEngineAccess(engine::PrintHook printer) {
  return std::make_unique<EngineAccess>(std::move(printer));
}

const pages::Page* lastLaidOutPage(const AccessApplication& app) {
  // The pointer form of the cast gives null for another implementation instead of throwing; a
  // wrapper around an engine made here gives null as well.
  const auto* engine = dynamic_cast<const EngineAccess*>(&app);
  return engine ? engine->engine().lastLaidOutPage() : nullptr;
}

std::unique_ptr<AccessApplication> makeEngineAccess() {
  return makeEngineAccess([](const engine::PdfWriterFn& writePdf) { platform::printToDefaultPrinter(writePdf); });
}

}  // namespace quorlin::queue
