// tests/console/program_folder.h: a throw-away program folder for the
// console's tests, with real queue databases.
#pragma once

#include <QTemporaryDir>
#include <optional>
#include <string>

#include "server/settings/settings.h"

namespace quorlin::testing {

class ProgramFolder {
 public:
  ProgramFolder();

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Reportqueue.mdb (queue table, counter at 1) and Reportqueuearchive.mdb.
  void createQueue();
  // Writes REPORTS.DAT for `s` (with ReportDirectory inside this folder
  // unless the caller set another).
  void writeSettings(const settings::ServerSettings& s) const;
  // Settings whose reports go to this folder's "reports" subfolder.
  settings::ServerSettings settingsHere() const;

  // Inserts a waiting request and returns its Sequence.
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
  QTemporaryDir dir_;
  std::string path_;
  int nextSequence_ = 1;
};

}  // namespace quorlin::testing
