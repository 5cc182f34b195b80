// quorlin setup: lays out a program folder with its two databases.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "queuedb/queue_request.h"
#include "queuedb/sqlite.h"
#include "server/settings/settings.h"
#include "tools/command.h"
#include "tools/setup.h"
#include "tools/test_report.h"

namespace quorlin::tools {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void removeDatabase(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string p = path + suffix;
    if (std::remove(p.c_str()) != 0 && errno != ENOENT)
      throw std::runtime_error("Cannot remove '" + p + "': " + std::strerror(errno));
  }
}

queuedb::Database createDatabase(const std::string& path, bool force) {
  if (exists(path)) {
    if (!force) throw std::runtime_error("'" + path + "' already exists; use --force to replace it.");
    removeDatabase(path);
  }
  return queuedb::Database(path, queuedb::OpenMode::Create);
}

class QuietSink : public settings::MessageSink {
 public:
  void showMessage(const std::string& text) override { throw std::runtime_error(text); }
};

}  // namespace

std::vector<std::string> setupProgramFolder(const SetupOptions& o) {
  if (::mkdir(o.folder.c_str(), 0775) != 0 && errno != EEXIST)
    throw std::runtime_error("Cannot create folder '" + o.folder + "': " + std::strerror(errno));
  const std::string queuePath = o.folder + "/" + std::string(queuedb::kQueueFileName);
  const std::string archivePath = o.folder + "/" + std::string(queuedb::kArchiveFileName);
  // Check both before creating either, so a refusal leaves nothing half made.
  if (!o.force)
    for (const auto& p : {queuePath, archivePath})
      if (exists(p)) throw std::runtime_error("'" + p + "' already exists; use --force to replace it.");

  std::vector<std::string> made;
  {
    auto db = createDatabase(queuePath, o.force);
    queuedb::WriteTransaction tx(db);
    db.exec(queuedb::queueTableSql(queuedb::kQueueTable));
    db.exec("CREATE INDEX tblReportQueue_Complete ON tblReportQueue (Complete, Sequence)");
    db.exec(queuedb::counterTableSql());
    db.exec("INSERT INTO tblReportQueue_ID (NextCounter) VALUES (1)");
    tx.commit();
    made.push_back("created " + queuePath + " (tblReportQueue, tblReportQueue_ID with NextCounter 1)");
  }
  {
    auto db = createDatabase(archivePath, o.force);
    queuedb::WriteTransaction tx(db);
    // The archive may receive a row twice after an interrupted archiving, so
    // its Sequence is not unique.
    std::string archiveSql = queuedb::queueTableSql(queuedb::kArchiveTable);
    archiveSql.replace(archiveSql.find(" NOT NULL UNIQUE"), 16, "");
    db.exec(archiveSql);
    db.exec("CREATE INDEX tblReportQueueArchive_Sequence ON tblReportQueueArchive (Sequence)");
    db.exec(
        "CREATE TABLE tblTest (ID INTEGER PRIMARY KEY, Name TEXT, Region TEXT, Amount REAL, "
        "OrderDate TEXT);"
        "INSERT INTO tblTest (Name, Region, Amount, OrderDate) VALUES"
        " ('Alder Supplies', 'North', 1250.5, '2026-01-14'),"
        " ('Birch & Sons', 'North', 310.0, '2026-02-03'),"
        " ('Cedar Works', 'South', 4780.25, '2026-02-19'),"
        " ('Dogwood Ltd', 'East', 92.4, '2026-03-08'),"
        " ('Elm Street Café', 'West', 1999.99, '2026-03-27'),"
        " ('Fir O''Connell', 'East', 640.0, '2026-04-11');"
        "CREATE VIEW qryTest AS SELECT * FROM tblTest;");
    tx.commit();
    made.push_back("created " + archivePath + " (tblReportQueueArchive, tblTest with 6 rows, qryTest)");
  }
  installTestReport(archivePath);
  made.push_back("stored rptTest in " + archivePath);
  if (!o.reportDirectory.empty()) {
    if (::mkdir(o.reportDirectory.c_str(), 0775) != 0 && errno != EEXIST)
      throw std::runtime_error("Cannot create folder '" + o.reportDirectory + "': " + std::strerror(errno));
    settings::ServerSettings s;
    QuietSink sink;
    settings::SaveSettings(o.folder, s, sink, std::to_string(s.MaxReports), o.reportDirectory,
                           s.PdfDriver, s.QueryDelimiter, s.StartupMode, s.HideAccess);
    made.push_back("wrote " + o.folder + "/" + settings::kSettingsFileName +
                   " (report directory " + o.reportDirectory + ")");
  }
  return made;
}

namespace {
const Registration setupCommand({
    "setup",
    "  quorlin setup DIR [--force] [--report-dir PATH]\n"
    "      create DIR/Reportqueue.mdb and DIR/Reportqueuearchive.mdb (and, with\n"
    "      --report-dir, DIR/REPORTS.DAT naming that report folder)",
    [](const std::vector<std::string>& args) {
      SetupOptions o;
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--force") o.force = true;
        else if (args[i] == "--report-dir" && i + 1 < args.size()) o.reportDirectory = args[++i];
        else if (o.folder.empty() && !args[i].starts_with("--")) o.folder = args[i];
        else throw std::runtime_error("setup: unexpected argument '" + args[i] + "'");
      }
      if (o.folder.empty()) throw std::runtime_error("setup: which folder? (quorlin setup DIR)");
      for (const auto& line : setupProgramFolder(o)) std::cout << line << "\n";
      return 0;
    }});
}  // namespace

}  // namespace quorlin::tools
