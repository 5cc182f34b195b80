#include "engine/layout/grouping.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quorlin::engine {
namespace {

// The value a level groups on: the key itself, its first characters, its
// interval, or the year, quarter, month, week or day of a date.
Value groupValue(const GroupLevel& level, const Value& v) {
  if (isNull(v)) return v;
  switch (level.groupOn) {
    case GroupOn::EachValue: return v;
    case GroupOn::Prefix: {
      std::string s = toText(v);
      return Value{lowerAscii(s.substr(0, static_cast<std::size_t>(level.groupInterval)))};
    }
    case GroupOn::Interval: {
      auto n = toNumber(v);
      if (!n) return v;
      return Value{std::floor(*n / level.groupInterval) * level.groupInterval};
    }
    default: break;
  }
  auto d = toDate(v);
  if (!d) return v;
  int y, m, day;
  dateFromSerial(d->serial, y, m, day);
  const int interval = level.groupInterval;
  switch (level.groupOn) {
    case GroupOn::Year: return Value{std::floor(static_cast<double>(y) / interval)};
    case GroupOn::Quarter: return Value{std::floor((y * 4.0 + (m - 1) / 3) / interval)};
    case GroupOn::Month: return Value{std::floor((y * 12.0 + m - 1) / interval)};
    case GroupOn::Week: {
      // Weeks start on Sunday; serial 1 (1899-12-31) was a Sunday.
      double sunday = std::floor(d->serial) - std::fmod(std::floor(d->serial) - 1 + 7000000, 7.0);
      return Value{std::floor(sunday / (7.0 * interval))};
    }
    default: return Value{std::floor(std::floor(d->serial) / interval)};
  }
}

}  // namespace

Grouping groupRows(const std::vector<GroupLevel>& levels, const std::vector<std::vector<Value>>& keys,
                   std::size_t rowCount) {
  const std::size_t n = rowCount, count = levels.size();
  Grouping out;
  out.order.resize(n);
  std::iota(out.order.begin(), out.order.end(), 0);
  std::stable_sort(out.order.begin(), out.order.end(), [&](std::size_t a, std::size_t b) {
    for (std::size_t g = 0; g < count; ++g) {
      int c = compareValues(keys[g][a], keys[g][b]);
      if (c != 0) return levels[g].descending ? c > 0 : c < 0;
    }
    return false;
  });
  out.begin.assign(count, std::vector<std::size_t>(n));
  out.end.assign(count, std::vector<std::size_t>(n));
  out.starts.assign(count, std::vector<bool>(n));
  std::vector<Value> previous(count);
  for (std::size_t p = 0; p < n; ++p) {
    bool outerChanged = p == 0;
    for (std::size_t g = 0; g < count; ++g) {
      const GroupLevel& level = levels[g];
      const bool grouping = level.header.present || level.footer.present;
      Value value = groupValue(level, keys[g][out.order[p]]);
      bool changed = outerChanged || (grouping && compareValues(value, previous[g]) != 0);
      out.starts[g][p] = changed;
      previous[g] = std::move(value);
      outerChanged = changed;
    }
  }
  for (std::size_t g = 0; g < count; ++g) {
    std::size_t begin = 0;
    for (std::size_t p = 0; p < n; ++p) {
      if (out.starts[g][p]) begin = p;
      out.begin[g][p] = begin;
    }
    std::size_t end = n;
    for (std::size_t p = n; p-- > 0;) {
      out.end[g][p] = end;
      if (out.starts[g][p]) end = p;
    }
  }
  return out;
}

}  // namespace quorlin::engine
