/*
 * Turns optional times, durations, server records and database locations into display text, and
 * reads typed times back into epoch seconds. The functions keep no state and don't call each
 * other. Calendar times go through the process's local time zone in both directions.
 */
#include "tools/execution_text.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <stdexcept>

#include "decimal/decimal.h"
#include "pgsql/pgsql.h"

namespace quorlin::tools {

std::string localTime(const std::optional<double>& epochSeconds) {
  if (!epochSeconds) return "-";
  // Floor, not a bare cast, keeps times before the epoch in the right second: -0.5 becomes -1, not
  // 0.
  const std::time_t t = static_cast<std::time_t>(std::floor(*epochSeconds));
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

std::string seconds(const std::optional<double>& s, int decimals) {
  return s ? decimal::fixed(*s, decimals) + " s" : "-";
}

std::string serverName(const queuedb::ExecutionRecord& r) {
  if (!r.host.empty() && r.pid) return r.host + ":" + std::to_string(*r.pid);
  return r.serverId.empty() ? "-" : r.serverId;
}

std::string shownDatabase(const std::string& pathOrUri) {
  return pgsql::isUri(pathOrUri) ? pgsql::redactedUri(pathOrUri) : pathOrUri;
}

double parseTime(const std::string& text, const std::string& what) {
  const auto bad = [&] {
    return std::runtime_error(what + ": '" + text +
                              "' is no time; give YYYY-MM-DD, YYYY-MM-DD HH:MM[:SS] or an age such as 90s, 15m, 2h, 7d");
  };
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (!text.empty()) {
    const char unit = text.back();
    const std::string digits = text.substr(0, text.size() - 1);
    // Scale 0 means no age unit, so the text falls through to the date reading; "15m" gives now
    // minus 900.
    const double scale = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 0;
    if (scale > 0 && !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
      return now - std::stod(digits) * scale;
  }
  std::tm tm{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char sep = ' ';
  int n = 0;
  // Each %n stores the characters consumed so far and isn't counted in got. "2024-05-01 12:30"
  // gives got 6 and n 16; trailing text makes n differ from the length and is refused.
  const int got = std::sscanf(text.c_str(), "%4d-%2d-%2d%n%c%2d:%2d%n:%2d%n", &y, &mo, &d, &n, &sep, &h, &mi, &n, &s, &n);
  if ((got != 3 && got != 6 && got != 7) || static_cast<std::size_t>(n) != text.size() ||
      (got > 3 && sep != ' ' && sep != 'T'))
    throw bad();
  if (got == 3) h = mi = s = 0;
  if (got == 6) s = 0;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 makes mktime work out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
    throw bad();
  return static_cast<double>(t);
}

}  // namespace quorlin::tools
