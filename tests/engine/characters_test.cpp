// The order of texts: a reader's order in every script, letter case
// ignored, and the same order from sort keys as from comparisons.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/report/characters.h"
#include "engine/report/value.h"

namespace quorlin::engine {
namespace {

TEST(Characters, TextsSortAsAReaderExpects) {
  // Accented names next to their base letters, Latin before Greek before
  // Cyrillic before Han; within a letter, the unaccented one first.
  const std::vector<std::string> want = {
      "",          "1 Main St",  "Adam",    "Anders",  "Ångström", "Axel",    "Edward",  "élan vital",
      "Émile Électrique",        "Eve",     "Ödön",    "Otto",     "Zoe",     "Zoë",     "Αλέξης",  "Ζωή",
      "Алексей",   "Борис",      "Владимир", "Ярослав", "東京"};
  std::vector<std::string> shuffled = want;
  std::reverse(shuffled.begin(), shuffled.end());
  std::rotate(shuffled.begin(), shuffled.begin() + 7, shuffled.end());
  std::stable_sort(shuffled.begin(), shuffled.end(),
                   [](const std::string& a, const std::string& b) { return chars::compareText(a, b) < 0; });
  EXPECT_EQ(shuffled, want);
}

TEST(Characters, EqualOnlyButForLetterCase) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"North", "NORTH", 0},         {"Ångström", "ÅNGSTRÖM", 0},  {"σοφία", "ΣΟΦΊΑ", 0},
      {"e\xCC\x81lan", "Élan", 0},   {"БОРИС", "борис", 0},        {"a", "á", -1},
      {"Ångström", "Angstrom", 1},   {"ab", "a b", 1},             {"a1", "a10", -1},
      {"Smith", "smithers", -1},     {"a\tb", "ab", -1},           {"\xFF", "\xFE", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chars::compareText(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(chars::compareText(c.b, c.a), -c.want) << c.b << " / " << c.a;
    EXPECT_EQ(chars::equalText(c.a, c.b), c.want == 0) << c.a << " / " << c.b;
    const int byKey = chars::sortKey(c.a).compare(chars::sortKey(c.b));
    EXPECT_EQ(byKey < 0 ? -1 : (byKey > 0 ? 1 : 0), c.want) << "sort keys of " << c.a << " / " << c.b;
    EXPECT_EQ(compareValues(Value{std::string(c.a)}, Value{std::string(c.b)}), c.want) << c.a << " / " << c.b;
  }
}

TEST(Characters, IllFormedBytesAreCharactersOfTheirOwn) {
  const std::string s = "a\xFF\xC3" "b\xC3\xA9";
  EXPECT_EQ(chars::count(s), 5u);
  EXPECT_EQ(chars::substring(s, 4, 1), "\xC3\xA9");
  EXPECT_EQ(chars::upper(s).back(), '\x89');  // É is C3 89
}

}  // namespace
}  // namespace quorlin::engine
