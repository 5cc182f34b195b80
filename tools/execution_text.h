// tools/execution_text.h: how `quorlin log` and `quorlin status` write the
// execution log's and the heartbeats' values for people.
#pragma once

#include <optional>
#include <string>

#include "queuedb/execution_log.h"

namespace quorlin::tools {

// Seconds since the epoch as local time "YYYY-MM-DD HH:MM:SS"; "-" for none.
std::string localTime(const std::optional<double>& epochSeconds);
// "12.3 s" (with `decimals` places); "-" for none.
std::string seconds(const std::optional<double>& s, int decimals = 1);
// The server of a record as "host:pid"; "-" for none, the holder name
// alone when only that is known (a withdrawal).
std::string serverName(const queuedb::ExecutionRecord& r);
// A database path or URI as it may be shown (a URI's password hidden).
std::string shownDatabase(const std::string& pathOrUri);
// Reads a time given on the command line: "YYYY-MM-DD", "YYYY-MM-DD HH:MM"
// or with ":SS" (a "T" in place of the space too) in local time, or an age
// ("90s", "15m", "2h", "7d" ago). Throws std::runtime_error naming `what`.
double parseTime(const std::string& text, const std::string& what);

}  // namespace quorlin::tools
