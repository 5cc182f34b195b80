// engine/data/row_store.h: a record source's rows, held compactly in memory.
//
// A report sorts and groups all its rows and reads them again for every
// aggregate, so they stay in memory while it is laid out; as a vector of
// Values each row would take some 400 bytes (a Value is 40 bytes, a text of
// more than 15 bytes another allocation). The store keeps each row as one
// run of bytes instead, a tag and the value's bytes for each cell (about 80
// bytes for the sample's order rows), in blocks of a megabyte, so a million
// rows take some 90 MB and growing never copies what is stored. BLOB cells
// (pictures) are shared with the values they came from, not copied.
//
// Threads: one thread at a time. Values read back are exactly those stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/report/value.h"

namespace quorlin::engine {

class RowStore {
 public:
  std::size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }

  // Appends a row (its cells copied).
  void push_back(const std::vector<Value>& row);
  // Row `r` (< size()) as values, copied out.
  std::vector<Value> operator[](std::size_t r) const;
  // Cell `column` of row `r`, copied out; Null for a column the row lacks.
  Value cell(std::size_t r, std::size_t column) const;
  // Puts the rows in the order `order` gives (row i becomes the row that
  // was order[i]; a permutation of [0, size())), so that reading them in
  // that order reads memory in turn. Needs room for a second copy of the
  // rows while it runs.
  void reorder(const std::vector<std::size_t>& order);

 private:
  const unsigned char* rowBytes(std::size_t r) const;
  void append(const unsigned char* bytes, std::size_t size, std::uint32_t cells);

  struct Block {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size = 0, used = 0;
  };
  std::vector<Block> blocks_;
  // Where each row's bytes begin, and how many cells it has.
  struct Start {
    std::uint32_t block, offset;
    std::uint32_t cells;
  };
  std::vector<Start> starts_;
  std::vector<unsigned char> scratch_;
  std::vector<std::shared_ptr<const std::string>> blobs_;  // BLOB cells, by the number their bytes hold
};

}  // namespace quorlin::engine
