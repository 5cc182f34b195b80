/*
 * Assembles the queue's status table as one string and offers two text helpers, one for escaping
 * and one for dates. The table builder joins fixed markup, kept in one array of columns, with the
 * texts of each row; the row texts pass through the escaping, while the markup goes out as
 * written. The date helper is not called by the table builder, so a caller who wants the general
 * date form converts the time stamp before filling the row. The functions share no changeable
 * state and can be called in any order.
 */
#include "client/queue_html.h"

#include <cstdio>

#include "pguri/pguri.h"

namespace quorlin::client {
namespace {

struct Column {
  const char* header;
  const char* cellOpening;
};

// The order is tied by index to the texts array in queueHtmlTable, so adding or moving a column
// means changing both. Each cellOpening leaves its td and font tags open for the row loop to
// close.
constexpr Column kColumns[6] = {
    {R"(<td width="110"  valign="middle" align="center"><strong>Database</strong></td>)",
     R"(<td width="110"><font size="2">)"},
    {R"(<td width="160"  valign="middle" align="center"><strong>Report</strong></td>)",
     R"(<td width="160"><font size="2">)"},
    {R"(<td width="110"  valign="middle" align="center"><strong>Filename</strong></td>)",
     R"(<td width="110"><font size="2">)"},
    {R"(<td width="120"  valign="middle" align="center"><strong>Timestamp</strong></td>)",
     R"(<td width="120"><font size="2">)"},
    {R"(<td width="100"  valign="middle" align="center"><strong>Complete</strong></td>)",
     R"(<td width="100"><font size="2">)"},
    {R"(<td width="600"  valign="middle" align="center"><strong>Errors</strong></td>)",
     R"(<td width="600"><font size="2">)"},
};

// Checks the length before touching a character. On failure, value may hold the part read so far,
// so callers must not use it then.
bool digits(std::string_view s, std::size_t from, std::size_t count, int& value) {
  if (from + count > s.size()) return false;
  value = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Each input character is looked at once, so the ampersands written here are not escaped
    // again: a<b&c becomes a&lt;b&amp;c. Escaping a text twice would change it twice.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string generalDateText(std::string_view stored) {
  int year, month, day, hour = 0, minute = 0, second = 0;
  const bool dateOnly = stored.size() == 10;
  // The length test comes first because the fixed positions read after it exist only in a text of
  // 10 or 19 characters.
  if (!(stored.size() == 19 || dateOnly) || !digits(stored, 0, 4, year) || stored[4] != '-' ||
      !digits(stored, 5, 2, month) || stored[7] != '-' || !digits(stored, 8, 2, day))
    return std::string(stored);
  if (!dateOnly && ((stored[10] != ' ' && stored[10] != 'T') || !digits(stored, 11, 2, hour) ||
                    stored[13] != ':' || !digits(stored, 14, 2, minute) || stored[16] != ':' ||
                    !digits(stored, 17, 2, second)))
    return std::string(stored);
  // A value outside these ranges, such as second 60, sends the whole text back as stored.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return std::string(stored);
  char buf[48];
  // A date without a time also lands here, since its hour, minute and second kept their initial 0.
  if (hour == 0 && minute == 0 && second == 0) {
    std::snprintf(buf, sizeof buf, "%d/%d/%d", month, day, year);
  } else {
    // Hours 0 and 12 both show as 12: 00:30:00 gives 12:30:00 AM, and 13 gives 1 with PM.
    const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
    std::snprintf(buf, sizeof buf, "%d/%d/%d %d:%02d:%02d %s", month, day, year, hour12, minute,
                  second, hour < 12 ? "AM" : "PM");
  }
  return buf;
}

std::string queueHtmlTable(const std::vector<QueueHtmlRow>& rows) {
  std::string html = R"(<table border="1" cellpadding="0" cellspacing="0" width="1200">)";
  html += "<tr>";
  for (const Column& c : kColumns) html += c.header;
  html += "</tr>";
  for (const QueueHtmlRow& r : rows) {
    // Every page shows this table: a PostgreSQL database is named without
    // its password, while a file path stays as stored.
    const std::string database =
        pguri::isUri(r.databasePath) ? pguri::redactedUri(r.databasePath) : r.databasePath;
    // The null entry marks the Complete column, whose text comes from the row's flag instead. The
    // pointers refer to this row and the local database text, so they hold only within this pass
    // of the loop.
    const std::string* texts[6] = {&database, &r.reportName, &r.reportFile, &r.timeStamp,
                                   nullptr, &r.errorMessage};
    html += "<tr>";
    for (int i = 0; i < 6; ++i) {
      html += kColumns[i].cellOpening;
      html += texts[i] ? escapeHtml(*texts[i]) : (r.complete ? "YES" : "NO");
      html += "</font></td>";
    }
    html += "</tr>";
  }
  html += "</font></table>";
  return html;
}

}  // namespace quorlin::client
