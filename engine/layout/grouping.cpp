#include "engine/layout/grouping.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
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

// A value to be compared many times while sorting, reduced to what
// compareValues orders it by: its class (Null, then numbers, dates and
// truth values by their number, then texts, then bytes), its number, and a
// text's rank among the column's texts by collation key (bytes' among its
// bytes). Each text is keyed once instead of at every comparison, and a text
// met again shares its key, so that a million rows grouped on a few regions
// hold a few keys.
struct SortValue {
  enum Class : std::uint8_t { kNull, kNumber, kText, kBytes };
  Class cls = kNull;
  std::uint32_t rank = 0;  // texts and bytes: their rank (an index until ranked)
  double number = 0;
};

class SortKeys {
 public:
  SortValue of(const Value& v) {
    SortValue out;
    if (isNull(v)) return out;
    if (const auto* bytes = std::get_if<pages::Bytes>(&v)) {
      out.cls = SortValue::kBytes;
      out.rank = static_cast<std::uint32_t>(bytes_.size());
      bytes_.push_back(bytes->data);
      return out;
    }
    auto* s = std::get_if<std::string>(&v);
    if (!s) {
      out.cls = SortValue::kNumber;
      out.number = *toNumber(v);
      return out;
    }
    out.cls = SortValue::kText;
    if (auto it = known_.find(*s); it != known_.end()) {
      out.rank = it->second;
      return out;
    }
    out.rank = static_cast<std::uint32_t>(keys_.size());
    keys_.push_back(chars::sortKey(*s));
    // Texts that hardly repeat are not remembered past a bound: their keys
    // would cost more to find than to hold.
    if (known_.size() < kRemembered) known_.emplace(*s, out.rank);
    return out;
  }
  // Turns the indexes of `values` into ranks (equal keys or bytes, equal
  // ranks) and lets go of the keys.
  void rank(std::vector<SortValue>& values) {
    const auto texts = ranks(keys_, [](const std::string& k) -> const std::string& { return k; });
    const auto bytes = ranks(bytes_, [](const auto& b) -> const std::string& { return *b; });
    for (SortValue& v : values) {
      if (v.cls == SortValue::kText) v.rank = texts[v.rank];
      else if (v.cls == SortValue::kBytes) v.rank = bytes[v.rank];
    }
    keys_.clear();
    known_.clear();
    bytes_.clear();
  }
  // compareValues, with texts compared by their keys.
  static int compare(const SortValue& a, const SortValue& b) {
    if (a.cls != b.cls) return a.cls < b.cls ? -1 : 1;
    if (a.cls == SortValue::kNumber) return a.number < b.number ? -1 : (a.number > b.number ? 1 : 0);
    return a.rank < b.rank ? -1 : (a.rank > b.rank ? 1 : 0);
  }

 private:
  // The rank of each item by its bytes.
  template <class Items, class Bytes>
  static std::vector<std::uint32_t> ranks(const Items& items, Bytes bytesOf) {
    std::vector<std::uint32_t> order(items.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return bytesOf(items[a]) < bytesOf(items[b]); });
    std::vector<std::uint32_t> rankOf(items.size());
    std::uint32_t r = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i > 0 && bytesOf(items[order[i]]) != bytesOf(items[order[i - 1]])) ++r;
      rankOf[order[i]] = r;
    }
    return rankOf;
  }

  static constexpr std::size_t kRemembered = 1 << 16;
  std::deque<std::string> keys_;
  std::unordered_map<std::string, std::uint32_t> known_;
  std::vector<std::shared_ptr<const std::string>> bytes_;  // BLOB values, by index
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
    std::vector<SortValue> values;
    SortKeys keys;
  };
  std::vector<Column> columns;
  columns.reserve(2 * count);
  for (std::size_t g = 0; g < count; ++g) {
    if (levels[g].groupOn == GroupOn::Prefix && groups(levels[g])) {
      Column& c = columns.emplace_back(Column{levels[g].descending, {}, {}});
      c.values.reserve(n);
      for (std::size_t r = 0; r < n; ++r) c.values.push_back(c.keys.of(groupValue(levels[g], keys[g][r])));
      c.keys.rank(c.values);
    }
    Column& c = columns.emplace_back(Column{levels[g].descending, {}, {}});
    c.values.reserve(n);
    for (std::size_t r = 0; r < n; ++r) c.values.push_back(c.keys.of(keys[g][r]));
    c.keys.rank(c.values);
  }
  std::stable_sort(out.order.begin(), out.order.end(), [&](std::size_t a, std::size_t b) {
    for (const Column& column : columns) {
      int c = SortKeys::compare(column.values[a], column.values[b]);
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
