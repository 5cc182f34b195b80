// queuedb/queue_request.h: the queue database's files, tables and fields, and
// the in-memory form of one request row.
//
// The server and the client (Tamsek) both link this module; it is the one
// place that knows the schema of Reportqueue.mdb and Reportqueuearchive.mdb.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::queuedb {

inline constexpr std::string_view kQueueFileName = "Reportqueue.mdb";
inline constexpr std::string_view kArchiveFileName = "Reportqueuearchive.mdb";
inline constexpr std::string_view kQueueTable = "tblReportQueue";
inline constexpr std::string_view kCounterTable = "tblReportQueue_ID";
inline constexpr std::string_view kArchiveTable = "tblReportQueueArchive";
inline constexpr std::string_view kCounterField = "NextCounter";
// What the two files are called in their failures, so that a damaged one is
// named as such (sqlite::Database's role).
inline constexpr std::string_view kQueueRole = "queue database";
inline constexpr std::string_view kArchiveRole = "queue's archive database";

// The twenty fields of tblReportQueue, in table order. Field names match
// without regard to case, as SQLite's column names do.
inline constexpr std::array<std::string_view, 20> kQueueFields = {
    "Sequence", "DatabasePath", "ReportName", "QueryName", "QueryText", "ReportFormat",
    "P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8", "P9", "P10",
    "ReportFile", "ErrorMessage", "Complete", "TimeStamp"};

// One row of tblReportQueue. Absent stands for the database's Null.
struct QueueRequest {
  std::int32_t Sequence = 0;
  std::optional<std::string> DatabasePath, ReportName, QueryName, QueryText, ReportFormat;
  std::array<std::optional<std::string>, 10> P;  // P1 .. P10
  std::optional<std::string> ReportFile, ErrorMessage;
  bool Complete = false;
  std::optional<std::string> TimeStamp;  // local time, "YYYY-MM-DD HH:MM:SS"
};

// Where the programs of `programFolder` find its queue, given [queue] url of
// its quorlin.conf: a postgresql:// URI or an absolute path as it stands, a
// relative path from the program folder, and Reportqueue.mdb there when
// `url` is empty.
std::string queueLocation(const std::string& programFolder, const std::string& url);

// SQL that creates a table with the twenty request fields and the defaults
// every insert relies on: Complete False, ReportFile, ErrorMessage and
// TimeStamp Null. The queue keeps Sequence unique, so no two rows can answer
// the same waiting page; the archive does not, since an interrupted
// archiving may copy a row twice.
std::string queueTableSql(std::string_view tableName, bool uniqueSequence = true);
// SQL that creates the counter table (its single row is added by the caller).
std::string counterTableSql();

// The archive path the client derives from a queue path: the last four
// characters removed, "archive.mdb" appended. Shorter paths throw
// std::invalid_argument.
std::string archivePathFor(const std::string& queuePath);

// The condition of a filter as a page writes it, "WHERE Region='East'" or
// the bare "Region='East'": a leading word WHERE (in any case) dropped, but
// not the start of a longer name, so a condition on a field that begins
// with those letters (Wherehouse=1) stays whole. The queue carries a filter
// as QueryText "WHERE " and this condition. Pure.
std::string filterCondition(std::string_view filter);

// The current local date and time as stored in TimeStamp.
std::string localTimeStamp();

}  // namespace quorlin::queuedb
