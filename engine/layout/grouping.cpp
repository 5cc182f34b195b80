#include "engine/layout/grouping.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <numeric>
#include <string>
#include <unordered_map>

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

// A value to be compared many times while sorting: a text carries its
// collation key, so each text is keyed once instead of at every comparison.
// The keys are kept apart, and a text met again shares its key, so that a
// million rows grouped on a few regions hold a few keys, not a million.
struct SortValue {
  const Value* value;
  std::uint32_t key;  // into SortKeys, for texts only
};

class SortKeys {
 public:
  SortValue of(const Value& v) {
    auto* s = std::get_if<std::string>(&v);
    if (!s) return {&v, 0};
    if (auto it = known_.find(*s); it != known_.end()) return {&v, it->second};
    const auto index = static_cast<std::uint32_t>(keys_.size());
    keys_.push_back(chars::sortKey(*s));
    // Texts that hardly repeat are not remembered past a bound: their keys
    // would cost more to find than to hold.
    if (known_.size() < kRemembered) known_.emplace(*s, index);
    return {&v, index};
  }
  // compareValues, with texts compared by their keys.
  int compare(const SortValue& a, const SortValue& b) const {
    if (std::holds_alternative<std::string>(*a.value) && std::holds_alternative<std::string>(*b.value)) {
      const int c = keys_[a.key].compare(keys_[b.key]);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    return compareValues(*a.value, *b.value);
  }

 private:
  static constexpr std::size_t kRemembered = 1 << 16;
  std::deque<std::string> keys_;
  std::unordered_map<std::string, std::uint32_t> known_;
};

}  // namespace

Grouping groupRows(const std::vector<GroupLevel>& levels, const std::vector<std::vector<Value>>& keys,
                   std::size_t rowCount) {
  const std::size_t n = rowCount, count = levels.size();
  Grouping out;
  out.order.resize(n);
  std::iota(out.order.begin(), out.order.end(), 0);
  // What each row sorts by, level after level. A level grouping on a prefix
  // sorts by the prefix first: in a reader's order "Ångström" comes between
  // "Anders" and "Axel", and sorting by the whole key alone would split the
  // A heading around the Å one.
  struct Column {
    bool descending;
    std::vector<Value> prefixes;  // the Prefix level's group values
    std::vector<SortValue> values;
    SortKeys keys;
  };
  std::vector<Column> columns;
  columns.reserve(2 * count);  // SortValues point into `prefixes`: no moves
  for (std::size_t g = 0; g < count; ++g) {
    if (levels[g].groupOn == GroupOn::Prefix && groups(levels[g])) {
      Column& c = columns.emplace_back(Column{levels[g].descending, {}, {}, {}});
      c.prefixes.reserve(n);
      for (std::size_t r = 0; r < n; ++r) c.prefixes.push_back(groupValue(levels[g], keys[g][r]));
      c.values.reserve(n);
      for (const Value& v : c.prefixes) c.values.push_back(c.keys.of(v));
    }
    Column& c = columns.emplace_back(Column{levels[g].descending, {}, {}, {}});
    c.values.reserve(n);
    for (std::size_t r = 0; r < n; ++r) c.values.push_back(c.keys.of(keys[g][r]));
  }
  std::stable_sort(out.order.begin(), out.order.end(), [&](std::size_t a, std::size_t b) {
    for (const Column& column : columns) {
      int c = column.keys.compare(column.values[a], column.values[b]);
      if (c != 0) return column.descending ? c > 0 : c < 0;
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
      Value value = groupValue(level, keys[g][out.order[p]]);
      bool changed = outerChanged || (groups(level) && compareValues(value, previous[g]) != 0);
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
