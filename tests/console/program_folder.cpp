/*
 * Gives a test its own folder with a reports subfolder and, after createQueue, queue databases to
 * fill and inspect. The methods that add, read or count requests open the queue file anew on each
 * call, so a count or row reflects what another program has committed by then. They need
 * createQueue to have run first.
 */
#include "tests/console/program_folder.h"

#include <filesystem>
#include <fstream>

#include "queuedb/next_sequence.h"
#include "queuedb/queue_request.h"
#include "sqlite/sqlite.h"

namespace quorlin::testing {

using sqlite::Database;
using sqlite::OpenMode;

// path_ can be taken from dir_ only because dir_ is declared before it.
ProgramFolder::ProgramFolder() : path_(dir_.path()) {
  std::filesystem::create_directory(file("reports"));
}

void ProgramFolder::createQueue() { makeQueueDatabases(path_); }

settings::ServerSettings ProgramFolder::settingsHere() const {
  settings::ServerSettings s;
  s.ReportDirectory = file("reports");
  return s;
}

void ProgramFolder::writeSettings(const settings::ServerSettings& s) const {
  // The temporary stream closes at the end of this statement, so the file is complete when the
  // method returns.
  std::ofstream(file(settings::kSettingsFileName), std::ios::binary) << settings::formatSettingsFile(s);
}

int ProgramFolder::addRequest(const std::string& reportName, const std::string& format,
                              const std::string& databasePath) {
  Database queue(file(std::string(queuedb::kQueueFileName)));
  const int sequence = queuedb::allocateSequence(queue);
  auto insert = queue.prepare(
      "INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText, "
      "ReportFormat) VALUES (?, ?, ?, '', '', ?)");
  insert.bind(1, std::int64_t{sequence})
      .bind(2, std::string_view(databasePath.empty() ? file(std::string(queuedb::kArchiveFileName)) : databasePath))
      .bind(3, std::string_view(reportName))
      .bind(4, std::string_view(format));
  insert.step();
  return sequence;
}

std::optional<ProgramFolder::Row> ProgramFolder::row(int sequence) const {
  // Opened read-only, so looking at a row cannot change the queue a run is working on.
  Database queue(file(std::string(queuedb::kQueueFileName)), OpenMode::ReadOnly);
  auto select = queue.prepare(
      "SELECT Complete, ReportFile, ErrorMessage, ReportFormat FROM tblReportQueue "
      "WHERE Sequence = ?");
  select.bind(1, std::int64_t{sequence});
  if (!select.step()) return std::nullopt;
  return Row{select.int64(0) != 0, select.optionalText(1), select.optionalText(2),
             select.optionalText(3)};
}

int ProgramFolder::rowCount() const {
  Database queue(file(std::string(queuedb::kQueueFileName)), OpenMode::ReadOnly);
  auto count = queue.prepare("SELECT COUNT(*) FROM tblReportQueue");
  // COUNT(*) without GROUP BY yields one row even for an empty table, so there is no "no row" case
  // here.
  count.step();
  return static_cast<int>(count.int64(0));
}

int ProgramFolder::incompleteCount() const {
  Database queue(file(std::string(queuedb::kQueueFileName)), OpenMode::ReadOnly);
  // A row whose Complete is NULL is not counted, since NULL = 0 is not true in SQL.
  auto count = queue.prepare("SELECT COUNT(*) FROM tblReportQueue WHERE Complete = 0");
  count.step();
  return static_cast<int>(count.int64(0));
}

}  // namespace quorlin::testing
