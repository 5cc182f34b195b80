// server/queue/access.h: the automation interface of the report engine.
//
// The polling loop and report production drive the report engine only
// through these operations, so the loop can run over the real engine or over
// a small stand-in in tests. A failing operation throws
// AutomationError, whose what() is the description stored with the request.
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

// Constants of the automation interface, as the report engine takes them.
inline constexpr int acViewNormal = 0;
inline constexpr int acViewPreview = 2;
inline constexpr int acWindowNormal = 0;
inline constexpr int acOutputReport = 3;
inline constexpr int acDefault = -1;
inline constexpr int acSavePrompt = 0;
inline constexpr int acExport = 1;
inline constexpr int acSpreadsheetTypeExcel8 = 8;
inline constexpr int acQuitSaveNone = 2;

// A saved query of the current database.
class QueryDef {
 public:
  virtual ~QueryDef() = default;
  virtual std::string SQL() const = 0;
  // Replaces the query's SQL; SQL the database refuses leaves the old text and throws.
  virtual void setSQL(const std::string& sql) = 0;
  virtual void Close() = 0;
};

// CurrentDb: the database that is open in the application.
class Database {
 public:
  virtual ~Database() = default;
  // Looks a saved query up by name (letter case ignored); throws when there is none.
  virtual std::unique_ptr<QueryDef> QueryDefs(const std::string& name) = 0;
};

class DoCmd {
 public:
  virtual ~DoCmd() = default;
  // view acViewPreview opens the report as the active object, acViewNormal prints it.
  virtual void OpenReport(const std::string& reportName, int view,
                          const std::string& whereCondition, int windowMode) = 0;
  // objectName "" means the active object; outputFormat is an OutputTo text
  // of engine/formats.
  virtual void OutputTo(int objectType, const std::string& objectName,
                        const std::string& outputFormat, const std::string& outputFile) = 0;
  // Closes the active window.
  virtual void Close(int objectType, int save) = 0;
  virtual void TransferSpreadsheet(int transferType, int spreadsheetType,
                                   const std::string& tableName, const std::string& fileName,
                                   bool hasFieldNames) = 0;
};

class AccessApplication {
 public:
  virtual ~AccessApplication() = default;
  virtual void OpenCurrentDatabase(const std::string& path, bool exclusive,
                                   const std::string& password) = 0;
  virtual void CloseCurrentDatabase() = 0;
  virtual quorlin::queue::DoCmd& DoCmd() = 0;
  virtual std::unique_ptr<Database> CurrentDb() = 0;
  virtual void Quit(int option) = 0;
  virtual void setVisible(bool visible) = 0;
};

// Creates one application instance per run. May throw (the run then ends).
using AccessFactory = std::function<std::unique_ptr<AccessApplication>()>;

}  // namespace quorlin::queue
