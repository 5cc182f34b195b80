// Sorting and grouping as a table: rows' level values in, print order and
// groups out.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/layout/grouping.h"

namespace quorlin::engine {
namespace {

// Checks groupRows with a table of small cases and then with a large generated input. The table
// test builds levels and keys with the small helpers, sorts them in memory and on disk, and lets
// groups() turn the result into a short string to compare. The large test takes compareValues as
// the yardstick and demands the order that std::stable_sort gives with it. A level built with
// grouping false has no header, so it takes part in the sorting but starts no groups.
GroupLevel level(bool grouping, bool descending = false, GroupOn on = GroupOn::EachValue, int interval = 1) {
  GroupLevel l;
  l.descending = descending;
  l.groupOn = on;
  l.groupInterval = interval;
  l.header.present = grouping;
  return l;
}

Value text(const char* s) { return Value{std::string(s)}; }
Value date(int y, int m, int d) { return Value{DateValue{serialFromDate(y, m, d)}}; }
// The Bytes type keeps this apart from a text of the same characters, which lets the cases test
// that the two kinds rank differently.
Value bytes(const char* s) { return Value{pages::Bytes{std::make_shared<const std::string>(s)}}; }

// Level g's groups as source rows in print order, groups split by "|", and
// checks that begin and end agree with where groups start.
std::string groups(const GroupedOrder& sorted, std::size_t g) {
  const Grouping& out = sorted.grouping;
  // Keys B, A, B, A sort to rows 1 3 0 2. Position 2 starts a group, so the string becomes "1 3|0
  // 2".
  std::string s;
  std::size_t begin = 0;
  for (std::size_t p = 0; p < sorted.order.size(); ++p) {
    // Position 0 starts a group as well, but p > 0 keeps a separator from leading the string;
    // begin is already 0 there.
    if (out.startsAt(g, p) && p > 0) {
      s += "|";
      begin = p;
    } else if (p > 0) {
      s += " ";
    }
    s += std::to_string(sorted.order[p]);
    // Runs on to the next group start or the end of the rows, so begin and end are also asked from
    // inside a group: in "1 3|0 2", position 1 must answer 0 and 2.
    std::size_t end = p + 1;
    while (end < sorted.order.size() && !out.startsAt(g, end)) ++end;
    EXPECT_EQ(out.begin(g, p), begin) << "level " << g << " position " << p;
    EXPECT_EQ(out.end(g, p), end) << "level " << g << " position " << p;
  }
  return s;
}

TEST(Grouping, RowsToGroups) {
  const Value null{};
  struct Case {
    const char* what;
    std::vector<GroupLevel> levels;
    std::vector<std::vector<Value>> keys;  // per level, per source row
    // Inner groups end where the outer group ends. Outer keys N S N S with descending inner keys 1
    // 1 3 0 want "2|0|1|3": rows 0 and 1 both hold 1 and print side by side, yet stay apart
    // because one is N and the other S.
    std::vector<std::string> want;         // per level
  };
  // Rows in one bucket still sort by their full values: with intervals of ten, 3 and 5 share a
  // group and print as "3 0". Years of two start on even years, so 2025 stands alone and 2026
  // joins 2027. For weeks, 3 January 2026 is a Saturday and the 4th opens the next group.
  const Case cases[] = {
      {"ascending, ties keep source order", {level(true)},
       {{text("B"), text("A"), text("B"), text("A")}}, {"1 3|0 2"}},
      {"descending, ties keep source order", {level(true, true)},
       {{Value{1.0}, Value{3.0}, Value{2.0}, Value{3.0}}}, {"1 3|2|0"}},
      {"Null sorts first ascending", {level(true)}, {{Value{2.0}, null, Value{1.0}, null}}, {"1 3|2|0"}},
      {"Null sorts last descending", {level(true, true)}, {{Value{2.0}, null, Value{1.0}, null}}, {"0|2|1 3"}},
      {"numbers before texts, texts without letter case", {level(true)},
       {{text("b"), text("A"), Value{7.0}, text("a")}}, {"2|1 3|0"}},
      {"bytes after texts, among themselves by their bytes", {level(true)},
       {{bytes("b"), text("z"), bytes("a"), Value{1.0}, bytes("b")}}, {"3|1|2|0 4"}},
      {"truth values and dates sort as their numbers", {level(true)},
       {{Value{true}, date(1900, 1, 1), Value{0.0}, Value{false}}}, {"0|2 3|1"}},
      {"prefix groups ignore letter case", {level(true, false, GroupOn::Prefix, 1)},
       {{text("Banana"), text("avocado"), text("Apple")}}, {"2 1|0"}},
      {"prefix groups take characters, each accented letter its own heading", {level(true, false, GroupOn::Prefix, 1)},
       {{text("Ödön"), text("Émile Électrique"), text("Axel"), text("élan vital"), text("Ångström"), text("Edward"),
         text("Anders")}},
       {"6 2|4|5|3 1|0"}},
      {"prefix groups in Cyrillic", {level(true, false, GroupOn::Prefix, 1)},
       {{text("Ярослав"), text("Борис"), text("Алексей"), text("Владимир"), text("алла")}}, {"2 4|1|3|0"}},
      {"prefixes of two characters", {level(true, false, GroupOn::Prefix, 2)},
       {{text("Ölbaum"), text("Öl"), text("Ödön"), text("東京"), text("東北")}}, {"2|1 0|3|4"}},
      {"sorting puts accented names beside their base letters", {level(false)},
       {{text("Zoë"), text("Émile"), text("Adam"), text("Ödön"), text("Otto"), text("Eve")}}, {"2 1 5 3 4 0"}},
      {"intervals of ten", {level(true, false, GroupOn::Interval, 10)},
       {{Value{5.0}, Value{12.0}, Value{19.0}, Value{3.0}}}, {"3 0|1 2"}},
      {"months", {level(true, false, GroupOn::Month)},
       {{date(2026, 2, 1), date(2026, 1, 31), date(2026, 1, 2), date(2025, 1, 15)}}, {"3|2 1|0"}},
      {"quarters", {level(true, false, GroupOn::Quarter)},
       {{date(2026, 3, 31), date(2026, 4, 1), date(2026, 1, 1)}}, {"2 0|1"}},
      {"weeks start on Sunday", {level(true, false, GroupOn::Week)},
       {{date(2026, 1, 3), date(2026, 1, 4), date(2026, 1, 10)}}, {"0|1 2"}},
      {"years of two", {level(true, false, GroupOn::Year, 2)},
       {{date(2025, 6, 1), date(2026, 6, 1), date(2027, 6, 1)}}, {"0|1 2"}},
      {"a level without header and footer only sorts", {level(false)},
       {{Value{2.0}, Value{1.0}, Value{2.0}}}, {"1 0 2"}},
      {"inner groups restart with each outer group", {level(true), level(true, true)},
       {{text("N"), text("S"), text("N"), text("S")}, {Value{1.0}, Value{1.0}, Value{3.0}, Value{0.0}}},
       {"2 0|1 3", "2|0|1|3"}},
      {"a sorting outer level leaves grouping to the inner one", {level(false), level(true)},
       {{Value{2.0}, Value{1.0}, Value{2.0}, Value{1.0}}, {text("x"), text("x"), text("y"), text("x")}},
       {"1 3 0 2", "1 3 0|2"}},
      {"no levels keep source order", {}, {}, {}},
  };
  // Each case in memory and with a row memory of one byte, where every row
  // is a sorted run of its own on disk and the runs are merged.
  for (const std::size_t memory : {std::size_t{0}, std::size_t{1}})
    for (const auto& c : cases) {
      SCOPED_TRACE(memory ? "sorted on disk" : "sorted in memory");
      // Without levels there are no keys to count rows by, so that case uses three rows.
      const std::size_t rows = c.keys.empty() ? 3 : c.keys[0].size();
      GroupedOrder out = groupRows(c.levels, c.keys, rows, memory);
      ASSERT_EQ(out.order.size(), rows) << c.what;
      for (std::size_t g = 0; g < c.levels.size(); ++g) EXPECT_EQ(groups(out, g), c.want[g]) << c.what;
      // The loop above checks nothing when there are no levels, so the source order is compared
      // directly.
      if (c.levels.empty()) {
        EXPECT_EQ(out.order, (std::vector<std::size_t>{0, 1, 2})) << c.what;
      }
    }
  // A level with no rows must give an empty order.
  EXPECT_TRUE(groupRows({level(true)}, {{}}, 0).order.empty());
}

// Many rows of every kind of value, many ties among them: the print order
// is a stable sort by compareValues, level after level, whether the rows
// are sorted in memory or merged from runs on disk.
TEST(Grouping, OrderIsAStableSortByCompareValuesInMemoryAndOnDisk) {
  const std::vector<Value> kinds = {
      Value{},          Value{-2.5},         Value{0.0},         Value{-0.0},        Value{3.0},
      Value{1e300},     Value{-1e300},       Value{true},        Value{false},       date(2026, 1, 2),
      text("apple"),    text("Apple"),       text("APPLE"),      text("Äpfel"),      text("ápple"),
      text("Zoë"),      text("zoe"),         text(""),           text("a\0b"),       text("Émile"),
      text("東京"),     Value{pages::Bytes{std::make_shared<const std::string>("\x01\0")}},
      Value{pages::Bytes{std::make_shared<const std::string>("\x01")}}};
  const std::size_t n = 3000;
  std::vector<std::vector<Value>> keys(2, std::vector<Value>(n));
  for (std::size_t r = 0; r < n; ++r) {
    // 7919 leaves 7 when divided by the 23 kinds, and 7 shares no factor with 23, so the rows
    // cycle through the whole list and repeat it about 130 times.
    keys[0][r] = kinds[(r * 7919) % kinds.size()];
    // The second key draws on the first five kinds only, Null and four numbers, which makes ties
    // on both levels common.
    keys[1][r] = kinds[(r * 104729 + r / 3) % 5];
  }
  for (const bool descending : {false, true}) {
    // The levels run in opposite directions, so one comparison has to reverse one key and not the
    // other.
    const std::vector<GroupLevel> levels = {level(true, descending), level(false, !descending)};
    std::vector<std::size_t> want(n);
    for (std::size_t r = 0; r < n; ++r) want[r] = r;
    // Ties return false and want starts in source order, so equal rows keep that order, also on
    // descending levels.
    std::stable_sort(want.begin(), want.end(), [&](std::size_t a, std::size_t b) {
      for (std::size_t g = 0; g < levels.size(); ++g) {
        const int c = compareValues(keys[g][a], keys[g][b]);
        if (c != 0) return levels[g].descending ? c > 0 : c < 0;
      }
      return false;
    });
    // The memory limit may change how the rows are sorted but not the order that comes out.
    for (const std::size_t memory : {std::size_t{0}, std::size_t{2000}, std::size_t{64 * 1024}}) {
      SCOPED_TRACE(std::to_string(memory) + " bytes, descending " + std::to_string(descending));
      EXPECT_EQ(groupRows(levels, keys, n, memory).order, want);
    }
  }
}

}  // namespace
}  // namespace quorlin::engine
