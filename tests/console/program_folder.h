// tests/console/program_folder.h: a throw-away program folder for the
// console's tests, with real queue databases.
#pragma once

#include <optional>
#include <string>

#include "server/settings/settings.h"
#include "tests/support/temp_dir.h"

namespace quorlin::testing {

class ProgramFolder {
 public:
  ProgramFolder();

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Both databases, made the way `quorlin setup` makes them.
  void createQueue();
  // Writes REPORTS.DAT for `s` (with ReportDirectory inside this folder
  // unless the caller set another).
  void writeSettings(const settings::ServerSettings& s) const;
  // Settings whose reports go to this folder's "reports" subfolder.
  settings::ServerSettings settingsHere() const;

  // Inserts a waiting request for a report of the archive database (or of
  // `databasePath`) with a number from the counter; returns the number.
  int addRequest(const std::string& reportName, const std::string& format,
                 const std::string& databasePath = "");
  struct Row {
    bool complete = false;
    std::optional<std::string> reportFile, errorMessage, reportFormat;
  };
  std::optional<Row> row(int sequence) const;
  int rowCount() const;
  int incompleteCount() const;

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace quorlin::testing
