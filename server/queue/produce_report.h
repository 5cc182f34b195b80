// server/queue/produce_report.h: one queue request turned into one report file,
// and the rewriting of saved queries that a request may ask for first.
#pragma once

#include <string>
#include <vector>

#include "server/queue/access.h"
#include "server/settings/settings.h"

namespace quorlin::queue {

inline constexpr const char* kNoError = "No Error";
inline constexpr const char* kQueryCountMismatch =
    "Error: The number of queries does not equal number of query text strings.";

// Has `app` write the report into settings.ReportDirectory + "/" +
// OutputFileName. Opens DatabasePath when CurrentDatabasePath is "", switches
// when they differ (case counts). CurrentDatabasePath always names the
// database `app` has open, "" for none: a failed open leaves it "", so only
// that request fails. Deletes an older file of that name first. Refuses a
// DatabasePath that is a queue database or the gateway's request store
// (known by their tables, so copies too), and a request that names the
// archive's table. A PDF counts only when the printed file is whole; the
// print runs under platform::lockPrinters(). Returns exactly "No Error" on
// success, otherwise the failure's description, at most 16 KB long (a longer
// one is cut and notes its length); never throws. With `kind`, the
// outcome's kind goes there too (Done on success; outcome.h).
std::string ProduceReport(AccessApplication& app, const settings::ServerSettings& settings,
                          const std::string& DatabasePath, std::string& CurrentDatabasePath,
                          const std::string& ReportName, const std::string& QueryName,
                          const std::string& QueryText, const std::string& WhereClause,
                          const std::string& OutputFileName, const std::string& ReportFormat,
                          queuedb::OutcomeKind* kind = nullptr);

// Sets the SQL of each named saved query of the current database to the
// matching text. Returns "No Error", or the mismatch message when the counts
// differ (nothing changed). Every other failure is thrown to the caller;
// queries rewritten before it keep their new SQL.
std::string ApplyQueries(AccessApplication& app, const settings::ServerSettings& settings,
                         const std::string& QueryName, const std::string& QueryText);

}  // namespace quorlin::queue
