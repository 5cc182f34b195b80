/*
 * Builds the SQL text of the queue's tables and works out paths, timestamps and filter conditions
 * as plain strings, without opening a database or checking that a path exists.
 */
#include "queuedb/queue_request.h"

#include <cctype>
#include <ctime>
#include <stdexcept>

#include "sqlite/sqlite.h"

namespace quorlin::queuedb {

std::string queueTableSql(std::string_view tableName, bool uniqueSequence) {
  // Complete is 0/1; TimeStamp is local time as text.
  std::string sql = "CREATE TABLE " + sqlite::quoteIdentifier(tableName) + " (Sequence INTEGER" +
                    (uniqueSequence ? " NOT NULL UNIQUE" : "") +
                    ", DatabasePath TEXT, ReportName TEXT,"
                    " QueryName TEXT, QueryText TEXT, ReportFormat TEXT";
  for (int i = 1; i <= 10; ++i) sql += ", P" + std::to_string(i) + " TEXT";
  sql +=
      ", ReportFile TEXT DEFAULT NULL, ErrorMessage TEXT DEFAULT NULL,"
      " Complete INTEGER NOT NULL DEFAULT 0, TimeStamp TEXT DEFAULT NULL)";
  return sql;
}

std::string counterTableSql() {
  return "CREATE TABLE tblReportQueue_ID (NextCounter INTEGER)";
}

std::string queueLocation(const std::string& programFolder, const std::string& url) {
  if (url.empty()) return programFolder + "/" + std::string(kQueueFileName);
  // The scheme mark is looked for anywhere in the text, and front() needs the empty case already
  // returned above.
  if (url.find("://") != std::string::npos || url.front() == '/') return url;
  return programFolder + "/" + url;
}

std::string archivePathFor(const std::string& queuePath) {
  // Exactly four characters still pass and give plain "archive.mdb"; the ending is cut unchecked,
  // so "/q/Reportqueue.mdb" becomes "/q/Reportqueuearchive.mdb".
  if (queuePath.size() < 4)
    throw std::invalid_argument("The queue path '" + queuePath +
                                "' is too short to name an archive database.");
  return queuePath.substr(0, queuePath.size() - 4) + "archive.mdb";
}

std::string localTimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

std::string filterCondition(std::string_view filter) {
  const std::size_t start = filter.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  const std::string_view rest = filter.substr(start);
  auto isWordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  // The size test comes first so that rest[5] is read only when it exists. "WHERE(P1=2)" passes
  // because '(' cannot continue a name, and leaves "(P1=2)".
  bool word = rest.size() >= 5 && (rest.size() == 5 || !isWordChar(rest[5]));
  for (std::size_t i = 0; word && i < 5; ++i)
    word = std::toupper(static_cast<unsigned char>(rest[i])) == "WHERE"[i];
  // Blanks are not trimmed: " where P1=2" gives " P1=2", and a filter without the word comes back
  // with its leading blanks.
  return std::string(word ? rest.substr(5) : filter);
}

}  // namespace quorlin::queuedb
