// server/queue/access.h: the automation interface of the report engine.
//
// The polling loop and report production drive the report engine only
// through these operations, so the loop runs over Quorlin's engine
// (engine_access.h) or over a small stand-in in tests, and both keep the same
// contract. A failing operation throws AutomationError, whose what() is the
// description stored with the request. One instance serves one thread.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace quorlin::queue {

class AutomationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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

// One engine instance. At most one database is current at a time.
class AccessApplication {
 public:
  virtual ~AccessApplication() = default;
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
};

// Creates one engine instance per run. May throw (the run then ends).
using AccessFactory = std::function<std::unique_ptr<AccessApplication>()>;

}  // namespace quorlin::queue
