// Rows held in memory and on disk read back the same, also once sorted into
// print order; temporary files of spilled rows and sorted runs never outlive
// their objects, whatever ends the work.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/data/row_store.h"
#include "engine/layout/grouping.h"
#include "tests/support/temp_dir.h"

namespace quorlin::engine {
namespace {

namespace fs = std::filesystem;

bool same(const Value& a, const Value& b) {
  if (a.index() != b.index()) return false;
  if (const auto* s = std::get_if<std::string>(&a)) return *s == std::get<std::string>(b);
  if (const auto* d = std::get_if<double>(&a))
    return std::signbit(*d) == std::signbit(std::get<double>(b)) && compareValues(a, b) == 0;
  return compareValues(a, b) == 0;
}

std::size_t openFiles() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Rows of every kind of cell, some longer than a page of the disk cache
// (64 KB) so that they lie across pages, and rows of no cells.
std::vector<std::vector<Value>> sampleRows() {
  const auto blob = std::make_shared<const std::string>(std::string("\x89PNG\0\x01", 6));
  std::vector<std::vector<Value>> rows;
  for (int r = 0; r < 5000; ++r) {
    std::vector<Value> row = {Value{static_cast<double>(r)},
                              Value{r * -1.25},
                              Value{-0.0},
                              Value{std::string(r % 37, static_cast<char>('a' + r % 26))},
                              Value{DateValue{46000.5 + r}},
                              Value{r % 2 == 0},
                              Value{}};
    if (r % 1000 == 7) row.push_back(Value{std::string(100000 + r, 'x')});
    if (r % 500 == 3) row.push_back(Value{pages::Bytes{blob}});
    if (r % 777 == 0) row.clear();
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(RowStore, RowsReadBackTheSameInMemoryAndSpilledToDisk) {
  quorlin::testing::TempDir dir;
  const auto rows = sampleRows();
  for (const std::size_t budget : {std::size_t{1} << 30, std::size_t{1}}) {
    RowStore store(budget, dir.path());
    // Each row read back as soon as it is stored, then all of them again.
    for (std::size_t r = 0; r < rows.size(); ++r) {
      store.push_back(rows[r]);
      ASSERT_EQ(store[r].size(), rows[r].size()) << r;
      if (!rows[r].empty()) {
        EXPECT_TRUE(same(store.cell(r, 0), rows[r][0])) << r;
      }
      if (r > 0 && !rows[r - 1].empty()) {
        EXPECT_TRUE(same(store.cell(r - 1, 0), rows[r - 1][0])) << r;
      }
    }
    EXPECT_EQ(store.spilled(), budget == 1);
    ASSERT_EQ(store.size(), rows.size());
    // Backwards, then forwards by cell: reads in any order.
    for (std::size_t r = rows.size(); r-- > 0;) {
      const std::vector<Value> back = store[r];
      ASSERT_EQ(back.size(), rows[r].size()) << r;
      for (std::size_t c = 0; c < back.size(); ++c) EXPECT_TRUE(same(back[c], rows[r][c])) << r << "/" << c;
    }
    for (std::size_t r = 0; r < rows.size(); ++r)
      for (std::size_t c = 0; c <= rows[r].size(); ++c)
        EXPECT_TRUE(same(store.cell(r, c), c < rows[r].size() ? rows[r][c] : Value{})) << r << "/" << c;
    EXPECT_TRUE(fs::is_empty(dir.path()));  // the file never had a name there
  }
}

TEST(RowStore, SortedIntoPrintOrderKeepsEveryCellInMemoryAndOnDisk) {
  quorlin::testing::TempDir dir;
  const Value blob{pages::Bytes{std::make_shared<const std::string>("\x89PNG")}};
  // Every kind of cell, a row shorter than the others, and a text longer
  // than a length byte holds.
  const std::vector<std::vector<Value>> rows = {
      {Value{1.0}, Value{std::string("first")}, Value{}},
      {Value{-2.5}, Value{std::string(300, 'x')}, Value{DateValue{46000.25}}},
      {Value{true}, Value{false}, blob},
      {Value{1e300}},
  };
  const std::vector<std::string> keys = {"b", "d", "a", "c"};
  const std::vector<std::size_t> order = {2, 0, 3, 1};
  for (const std::size_t budget : {std::size_t{1} << 30, std::size_t{1}}) {
    RowSorter sorter(budget, dir.path());
    for (std::size_t r = 0; r < rows.size(); ++r) sorter.add(keys[r], rows[r]);
    const RowStore store = sorter.sorted();
    EXPECT_EQ(store.spilled(), budget == 1);
    ASSERT_EQ(store.size(), rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      EXPECT_EQ(store[i], rows[order[i]]) << "position " << i;
      for (std::size_t c = 0; c < 3; ++c)
        EXPECT_EQ(store.cell(i, c), c < rows[order[i]].size() ? rows[order[i]][c] : Value{}) << i << "," << c;
    }
    // The picture's bytes are still the ones stored, not a copy.
    EXPECT_EQ(std::get<pages::Bytes>(store.cell(0, 2)).data, std::get<pages::Bytes>(blob).data);
  }
}

TEST(RowStore, SortedRunsAndSpilledRowsLeaveNothingBehindOnSuccessAndError) {
  quorlin::testing::TempDir dir;
  const std::size_t before = openFiles();
  {
    RowSorter sorter(4096, dir.path());
    for (int r = 0; r < 2000; ++r) sorter.add(std::to_string(r % 97), {Value{static_cast<double>(r)}});
    EXPECT_GT(sorter.runs(), 10u);
    EXPECT_GT(openFiles(), before);
    RowStore sorted = sorter.sorted();
    EXPECT_TRUE(sorted.spilled());
    ASSERT_EQ(sorted.size(), 2000u);
    EXPECT_EQ(std::get<double>(sorted.cell(0, 0)), 0.0);     // key "0": rows 0, 97, ...
    EXPECT_EQ(std::get<double>(sorted.cell(1, 0)), 97.0);
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  EXPECT_EQ(openFiles(), before);

  // A failure part way (an expression error, a limit or a cancel all leave
  // by an exception) closes every run written so far.
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  EXPECT_THROW(
      sortRows(
          {GroupLevel{}}, 5000, [](std::size_t r, std::vector<Value>& keys) { keys[0] = Value{double(r % 13)}; },
          [](std::size_t r, std::vector<Value>& row) {
            if (r == 4000) throw std::runtime_error("stop");
            row.assign(3, Value{std::string(40, 'r')});
          },
          8192),
      std::runtime_error);
  ::unsetenv("TMPDIR");
  EXPECT_EQ(openFiles(), before);
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // A folder that cannot take the file is named when the rows must go there.
  RowStore store(1, dir.file("missing"));
  try {
    store.push_back({Value{1.0}});
    ADD_FAILURE() << "spilled into a missing folder";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace quorlin::engine
