// client/queue_html.h: the HTML status table of WriteQueueHTML.
//
// The table's bytes are fixed (pages and their style sheets rely on them);
// only the cell texts vary, and those are escaped, since they come from the
// web pages that queued the requests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorlin::client {

// The texts of one listed request, before escaping.
struct QueueHtmlRow {
  std::string databasePath, reportName, reportFile, timeStamp;
  bool complete = false;
  std::string errorMessage;
};

// The table for `rows`, in the order given: opening, header row, one row per
// request, closing. Never empty; the caller decides when there is no table.
// A databasePath that is a PostgreSQL URI shows its password as "***".
std::string queueHtmlTable(const std::vector<QueueHtmlRow>& rows);

// `text` with & < > " ' replaced by their character references; a text
// without them comes back unchanged.
std::string escapeHtml(std::string_view text);

// A stored TimeStamp ("YYYY-MM-DD HH:MM:SS", local time) as a general date
// text: "12/18/2026 1:05:09 PM", or the date alone at exactly midnight.
// A text of any other form is returned as it stands.
std::string generalDateText(std::string_view stored);

}  // namespace quorlin::client
