#include "engine/layout/grouping.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "engine/limits/limits.h"
#include "engine/report/characters.h"

namespace quorlin::engine {
namespace {

// The value a level groups on: the key itself, its first characters, its
// interval, or the year, quarter, month, week or day of a date.
Value groupValue(const GroupLevel& level, const Value& v) {
  if (isNull(v)) return v;
  switch (level.groupOn) {
    case GroupOn::EachValue: return v;
    case GroupOn::Prefix: {
      // Characters, not bytes: "Å" and "É" are headings of their own.
      return Value{chars::substring(toText(v), 0, level.groupInterval)};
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

bool groups(const GroupLevel& level) { return level.header.present || level.footer.present; }

// Each text's collation key, made once for a text met again: a million
// rows grouped on a few regions key a few texts, not a million.
class TextKeys {
 public:
  const std::string* of(const Value& v) {
    const auto* s = std::get_if<std::string>(&v);
    if (!s) return nullptr;
    if (auto it = known_.find(*s); it != known_.end()) return &it->second;
    // Texts that hardly repeat are not remembered past a bound: their keys
    // would cost more to hold than to make again.
    if (known_.size() < kRemembered) return &known_.emplace(*s, chars::sortKey(*s)).first->second;
    last_ = chars::sortKey(*s);
    return &last_;
  }

 private:
  static constexpr std::size_t kRemembered = 1 << 16;
  std::unordered_map<std::string, std::string> known_;
  std::string last_;
};

std::size_t groupIndex(const std::vector<std::size_t>& starts, std::size_t p) {
  return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), p) - starts.begin()) - 1;
}

}  // namespace

bool Grouping::startsAt(std::size_t g, std::size_t p) const {
  return std::binary_search(starts[g].begin(), starts[g].end(), p);
}

std::size_t Grouping::begin(std::size_t g, std::size_t p) const { return starts[g][groupIndex(starts[g], p)]; }

std::size_t Grouping::end(std::size_t g, std::size_t p) const {
  const std::size_t i = groupIndex(starts[g], p) + 1;
  return i < starts[g].size() ? starts[g][i] : rows;
}

SortedRows sortRows(const std::vector<GroupLevel>& levels, std::size_t rowCount,
                    const std::function<void(std::size_t, std::vector<Value>&)>& keysOf,
                    const std::function<void(std::size_t, std::vector<Value>&)>& rowOf, std::size_t rowMemoryBytes) {
  const std::size_t count = levels.size();
  RowSorter sorter(rowMemoryBytes);
  TextKeys texts;
  std::vector<Value> keys(count), row;
  std::string key;
  std::size_t cells = 0;
  for (std::size_t r = 0; r < rowCount; ++r) {
    keysOf(r, keys);
    // What each row sorts by, level after level. A level grouping on a
    // prefix sorts by the prefix first: in a reader's order "Ångström"
    // comes between "Anders" and "Axel", and sorting by the whole key alone
    // would split the A heading around the Å one.
    key.clear();
    for (std::size_t g = 0; g < count; ++g) {
      if (levels[g].groupOn == GroupOn::Prefix && groups(levels[g])) {
        const Value prefix = groupValue(levels[g], keys[g]);
        appendSortKey(key, prefix, levels[g].descending, texts.of(prefix));
      }
      appendSortKey(key, keys[g], levels[g].descending, texts.of(keys[g]));
    }
    rowOf(r, row);
    if (r == 0) cells = row.size();
    // The level values go after the row's own cells (rows of one source
    // have the same number of cells), where the groups are found below.
    row.resize(cells);
    row.insert(row.end(), keys.begin(), keys.end());
    sorter.add(key, row);
  }

  SortedRows out{sorter.sorted(), {}};
  Grouping& grouping = out.grouping;
  grouping.rows = rowCount;
  grouping.starts.assign(count, {});
  std::vector<Value> previous(count);
  for (std::size_t p = 0; p < rowCount; ++p) {
    if (p % 4096 == 0) limits::checkpoint();
    bool outerChanged = p == 0;
    for (std::size_t g = 0; g < count; ++g) {
      const GroupLevel& level = levels[g];
      Value value = groupValue(level, out.rows.cell(p, cells + g));
      const bool changed = outerChanged || (groups(level) && compareValues(value, previous[g]) != 0);
      if (changed) grouping.starts[g].push_back(p);
      previous[g] = std::move(value);
      outerChanged = changed;
    }
  }
  return out;
}

GroupedOrder groupRows(const std::vector<GroupLevel>& levels, const std::vector<std::vector<Value>>& keys,
                       std::size_t rowCount, std::size_t rowMemoryBytes) {
  SortedRows sorted = sortRows(
      levels, rowCount,
      [&](std::size_t r, std::vector<Value>& out) {
        for (std::size_t g = 0; g < levels.size(); ++g) out[g] = keys[g][r];
      },
      [](std::size_t r, std::vector<Value>& row) { row.assign(1, Value{static_cast<double>(r)}); }, rowMemoryBytes);
  GroupedOrder out{{}, std::move(sorted.grouping)};
  out.order.reserve(rowCount);
  for (std::size_t p = 0; p < rowCount; ++p)
    out.order.push_back(static_cast<std::size_t>(std::get<double>(sorted.rows.cell(p, 0))));
  return out;
}

}  // namespace quorlin::engine
