// engine/data/row_store.h: a record source's rows, held compactly, in memory
// up to a budget and on disk beyond it; and their sorting in that budget.
//
// A report sorts and groups all its rows and reads them again for every
// aggregate, so they are kept while it is laid out; as a vector of Values
// each row would take some 400 bytes (a Value is 40 bytes, a text of more
// than 15 bytes another allocation). The store keeps each row as one run of
// bytes instead, its cell count and a tag and the value's bytes for each
// cell (about 80 bytes for the sample's order rows), in blocks of a
// megabyte, and 8 bytes a row for where it begins. Past its memory budget
// the store moves its rows to an unnamed temporary file and reads them back
// through a small cache, so the rows of a report of any length cost about
// the budget plus 8 bytes a row. BLOB cells (pictures) are shared with the
// values they came from, not copied, and stay in memory.
//
// RowSorter orders rows by a key of bytes within the same kind of budget:
// an external merge sort whose runs go to unnamed temporary files, merged
// as the sorted store is made. Temporary files have no name from the
// start, so none is left behind on any path (error, cancel, a killed
// process), and each is closed with the object that holds it.
//
// Threads: one thread at a time (reads, though const, fill the cache).
// Values read back are exactly those stored. Failure: a temporary file that
// cannot be made, written or read throws std::runtime_error naming its
// folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/report/value.h"

namespace quorlin::engine {

class RowStore {
 public:
  // Keeps up to `budgetBytes` of rows in memory (0: the current request's
  // row memory, limits.h), then moves every row to a temporary file in
  // `tempFolder` ("" for pagestore::temporaryFolder()).
  explicit RowStore(std::size_t budgetBytes = 0, std::string tempFolder = {});
  ~RowStore();
  RowStore(RowStore&&) noexcept;
  RowStore& operator=(RowStore&&) noexcept;
  RowStore(const RowStore&) = delete;
  RowStore& operator=(const RowStore&) = delete;

  std::size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }
  // Whether the rows have moved to disk.
  bool spilled() const;

  // Appends a row (its cells copied).
  void push_back(const std::vector<Value>& row);
  // Row `r` (< size()) as values, copied out.
  std::vector<Value> operator[](std::size_t r) const;
  // Cell `column` of row `r`, copied out; Null for a column the row lacks.
  Value cell(std::size_t r, std::size_t column) const;

 private:
  friend class RowSorter;
  struct Disk;
  using Blobs = std::vector<std::shared_ptr<const std::string>>;

  // A row as push_back encoded it, with blobs numbered in this store's list.
  void pushEncoded(std::string_view bytes);
  // The bytes of row `r`, valid until the next read.
  std::string_view rowBytes(std::size_t r) const;
  void spill();
  // The size of the next in-memory block, holding at least `need` bytes.
  std::size_t nextBlockBytes(std::size_t need) const;
  // Row `r`'s bytes in memory, from an address of an in-memory row.
  std::string_view memoryRow(std::size_t r) const;

  std::size_t budget_;
  std::string folder_;
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0, used = 0;
  };
  std::vector<Block> blocks_;
  std::size_t held_ = 0;  // bytes of the blocks
  // Where each row's bytes begin: in memory, the block in the high 32 bits
  // and the offset in the low ones; once spilled, the offset in the file.
  std::vector<std::uint64_t> starts_;
  std::unique_ptr<Disk> disk_;
  std::string scratch_;
  std::shared_ptr<Blobs> blobs_;  // BLOB cells, by the number their bytes hold
};

// Sorts rows by keys of bytes, compared as unsigned bytes (appendSortKey in
// value.h makes keys in compareValues' order), rows of equal keys in the
// order they were added. Holds up to `budgetBytes` of keys and rows in
// memory (0: as RowStore); past it each sorted run goes to a temporary
// file in `tempFolder`.
class RowSorter {
 public:
  explicit RowSorter(std::size_t budgetBytes = 0, std::string tempFolder = {});
  ~RowSorter();
  RowSorter(const RowSorter&) = delete;
  RowSorter& operator=(const RowSorter&) = delete;

  void add(std::string_view key, const std::vector<Value>& row);
  // How many runs went to disk so far.
  std::size_t runs() const { return runs_.size(); }
  // The rows in key order, in a store of the same budget; once only.
  RowStore sorted();

 private:
  struct Run;
  void writeRun();
  std::vector<std::size_t> chunkOrder() const;

  std::size_t budget_;
  std::string folder_;
  RowStore chunk_;  // the rows of the run being gathered, never spilled
  std::string keys_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyAt_;  // offset and length in keys_
  std::vector<std::unique_ptr<Run>> runs_;
  std::string scratch_;
};

}  // namespace quorlin::engine
