// The row store read back after its rows are put in print order.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/data/row_store.h"

namespace quorlin::engine {
namespace {

TEST(RowStore, ReorderKeepsEveryCell) {
  const Value blob{pages::Bytes{std::make_shared<const std::string>("\x89PNG")}};
  // Every kind of cell, a row shorter than the others, and a text longer
  // than a length byte holds.
  const std::vector<std::vector<Value>> rows = {
      {Value{1.0}, Value{std::string("first")}, Value{}},
      {Value{-2.5}, Value{std::string(300, 'x')}, Value{DateValue{46000.25}}},
      {Value{true}, Value{false}, blob},
      {Value{1e300}},
  };
  RowStore store;
  for (const auto& r : rows) store.push_back(r);
  const std::vector<std::size_t> order = {2, 0, 3, 1};
  store.reorder(order);
  ASSERT_EQ(store.size(), rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(store[i], rows[order[i]]) << "position " << i;
    for (std::size_t c = 0; c < 3; ++c)
      EXPECT_EQ(store.cell(i, c), c < rows[order[i]].size() ? rows[order[i]][c] : Value{}) << i << "," << c;
  }
  // The picture's bytes are still the ones stored, not a copy.
  EXPECT_EQ(std::get<pages::Bytes>(store.cell(0, 2)).data, std::get<pages::Bytes>(blob).data);
}

}  // namespace
}  // namespace quorlin::engine
