// quorlin log: the execution log of a queue, filtered, as a table or JSON.
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "queuedb/execution_log.h"
#include "tools/command.h"
#include "tools/execution_text.h"

namespace quorlin::tools {
namespace {

using nlohmann::json;

// The list is built from the same table that outcomeByName's kinds come from, so the error message
// needs no upkeep when a kind is added.
std::string kindList() {
  std::string list;
  for (const auto& k : queuedb::kOutcomeKinds) list += (list.empty() ? "" : ", ") + std::string(k.name);
  return list;
}

int wholeNumber(const std::string& text, const std::string& what) {
  // Nine digits at most, so the largest value, 999999999, fits an int and stoi cannot overflow.
  // Signs and spaces are refused as non-digits, which rules out "-1" and "+5".
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    throw UsageError(what + ": '" + text + "' is not a whole number of 0 or more");
  return std::stoi(text);
}

template <typename T>
json orNull(const std::optional<T>& v) {
  // A missing value becomes an explicit null, so a reader of the JSON finds the same keys in every
  // record.
  return v ? json(*v) : json(nullptr);
}

json toJson(const queuedb::ExecutionRecord& r) {
  // Each inner list must stay a pair starting with a string: nlohmann::json makes an object only
  // if all elements look like that, and an array otherwise. The server's text fields mark a
  // missing value by being empty, so they are turned into null here without orNull.
  return {{"log", r.logId}, {"request", r.sequence}, {"report", r.reportName}, {"format", r.reportFormat},
          {"database", shownDatabase(r.databasePath)}, {"outcome", r.outcome}, {"error", orNull(r.error)},
          {"server", {{"id", r.serverId.empty() ? json(nullptr) : json(r.serverId)},
                      {"host", r.host.empty() ? json(nullptr) : json(r.host)}, {"pid", orNull(r.pid)},
                      {"folder", r.folder.empty() ? json(nullptr) : json(r.folder)}}},
          {"queued", orNull(r.queuedAt)}, {"claimed", orNull(r.claimedAt)}, {"started", orNull(r.startedAt)},
          {"finished", orNull(r.finishedAt)}, {"readSeconds", orNull(r.readSeconds)},
          {"layoutSeconds", orNull(r.layoutSeconds)}, {"writeSeconds", orNull(r.writeSeconds)},
          {"rows", orNull(r.rows)}, {"pages", orNull(r.pages)}, {"bytes", orNull(r.bytes)}};
}

std::optional<double> between(const std::optional<double>& from, const std::optional<double>& to) {
  // With either end missing there is no duration, so a request that never started gets no running
  // time instead of a false one.
  if (!from || !to) return std::nullopt;
  return *to - *from;
}
// A dash means not recorded; a recorded 0 is shown as 0.
std::string count(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "-"; }

void printTable(const std::vector<queuedb::ExecutionRecord>& records) {
  std::vector<std::vector<std::string>> rows = {{"REQUEST", "FINISHED", "OUTCOME", "FORMAT", "REPORT", "SERVER",
                                                 "WAITED", "RAN", "READ", "LAYOUT", "WRITE", "ROWS", "PAGES",
                                                 "BYTES", "ERROR"}};
  for (const auto& r : records) {
    std::string error = r.error.value_or("");
    // A row must stay on one line, so only the error's first line is kept, and over 60 bytes it is
    // cut to 57 plus three dots. The JSON output carries the full text.
    if (const auto nl = error.find('\n'); nl != std::string::npos) error.resize(nl);
    if (error.size() > 60) error = error.substr(0, 57) + "...";
    // A request that ended without starting waited until it finished: queued at 10 and finished at
    // 25 with no start, the wait covers 15. The cells must match the headings in number and order.
    rows.push_back({std::to_string(r.sequence), localTime(r.finishedAt), r.outcome, r.reportFormat, r.reportName,
                    serverName(r), seconds(between(r.queuedAt, r.startedAt ? r.startedAt : r.finishedAt)),
                    seconds(between(r.startedAt, r.finishedAt), 3), seconds(r.readSeconds, 3),
                    seconds(r.layoutSeconds, 3), seconds(r.writeSeconds, 3), count(r.rows), count(r.pages), count(r.bytes), error.empty() ? "-" : error});
  }
  // Sized by the heading row, which is measured with the others, so a column is never narrower
  // than its heading. A record row with more cells would index past the end.
  std::vector<std::size_t> width(rows[0].size(), 0);
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Two spaces separate columns: in a column 7 wide, "42" gets 7 spaces and the next cell
      // starts at 9. The last column is not padded, which avoids trailing blanks.
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    std::cout << line << "\n";
  }
}

const Registration logCommand({
    "log",
    "  quorlin log QUEUE [--outcome KIND] [--report NAME] [--server TEXT] [--since TIME]\n"
    "                    [--until TIME] [--limit N] [--json]\n"
    "      list the queue's execution log, newest first (at most 50 unless --limit;\n"
    "      0 for all): each request's server, times, phases, rows, pages, bytes and\n"
    "      outcome. KIND is one of the outcome kinds; TEXT a part of a server's name,\n"
    "      host or folder; TIME YYYY-MM-DD[ HH:MM[:SS]] (local) or an age (90s, 15m,\n"
    "      2h, 7d)",
    [](const std::vector<std::string>& args) {
      std::optional<std::string> queue;
      queuedb::LogFilter filter;
      bool asJson = false;
      for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves `i` onto the value, so the loop's own step then passes it: with "--limit 5" at 0,
        // it returns argument 1 and the loop goes on at 2. The value is taken as it stands, even
        // if it starts with a dash.
        auto value = [&]() -> const std::string& {
          if (i + 1 >= args.size()) throw UsageError("log: " + a + " needs a value");
          return args[++i];
        };
        if (a == "--json") asJson = true;
        else if (a == "--outcome") {
          const std::string& kind = value();
          // Checked here so that a mistyped kind is refused with the list of kinds instead of
          // being handed on to the filter.
          if (!queuedb::outcomeByName(kind))
            throw UsageError("log: '" + kind + "' is no outcome kind; the kinds are " + kindList());
          filter.outcome = kind;
        } else if (a == "--report") filter.report = value();
        else if (a == "--server") filter.server = value();
        else if (a == "--since") filter.since = parseTime(value(), "log: --since");
        else if (a == "--until") filter.until = parseTime(value(), "log: --until");
        else if (a == "--limit") filter.limit = wholeNumber(value(), "log: --limit");
        else if (!a.empty() && a[0] == '-') throw UsageError("log: unknown option '" + a + "'");
        else if (!queue) queue = a;
        else throw UsageError("log: one queue only (quorlin log QUEUE ...)");
      }
      // Asked only after the loop, because the queue may stand before, between or after the
      // options.
      if (!queue) throw UsageError("log: which queue? (quorlin log QUEUE ...)");
      const auto records = queuedb::readExecutionLog(*queue, filter);
      if (asJson) {
        // Starts as an array so that no matching records print as [] and not as null.
        json all = json::array();
        for (const auto& r : records) all.push_back(toJson(r));
        // The replace handler puts U+FFFD for invalid UTF-8 in a stored text; the default one
        // would throw and lose the whole listing.
        std::cout << all.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
      } else {
        printTable(records);
      }
      return 0;
    }});

}  // namespace
}  // namespace quorlin::tools
