// engine/app/test_report.h: the built-in test report of the archive database.
#pragma once

#include <string>

namespace quorlin::engine {

// Stores rptTest (a list of tblTest through qryTest: title, column headings,
// a grand total, and a page footer with the date and "Page N of M") in the
// database at `archiveDbPath`, replacing an older rptTest. The database must
// exist and hold qryTest. Throws std::runtime_error.
void installTestReport(const std::string& archiveDbPath);

// The definition document of rptTest, as installed.
std::string testReportDefinition();

}  // namespace quorlin::engine
