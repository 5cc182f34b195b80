// engine/layout/grouping.h: the print order of a report's rows and its groups.
//
// The first layout stage, a function of values: from each row's value for
// each sorting and grouping level to the rows in print order and, for every
// level, where each group begins and ends. It knows nothing of expressions
// or bands, so it is tested by a table of rows to groups.
//
// Threads: functions with no state of their own; single-threaded only in
// that the whole engine is. Locale: values compare without the locale, as value.h's
// compareValues orders them (Null first, numbers and dates by value, texts
// in a reader's order without regard to letter case); grouping on prefixes
// takes characters, and intervals convert with toText and toNumber, which
// ignore the locale too.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "engine/data/row_store.h"
#include "engine/report/definition.h"

namespace quorlin::engine {

// A report's groups by print position: for each level, the positions where
// its groups begin, so that it costs a few bytes a group, not a row.
struct Grouping {
  std::size_t rows = 0;
  // starts[g]: ascending, 0 first when there are rows. A level without
  // header and footer only sorts: its groups are those of the level outside
  // it (the whole report for the first level).
  std::vector<std::vector<std::size_t>> starts;

  // Whether a group of level g starts at position p (< rows).
  bool startsAt(std::size_t g, std::size_t p) const;
  // The positions [begin, end) of the level g group that holds p.
  std::size_t begin(std::size_t g, std::size_t p) const;
  std::size_t end(std::size_t g, std::size_t p) const;
};

// A report's rows in print order and their groups.
struct SortedRows {
  // Row p is the row printed at position p: rowOf's cells, then one cell
  // for each level's value.
  RowStore rows;
  Grouping grouping;
};

// Sorts `rowCount` rows by `levels` and finds their groups. keysOf(r, keys)
// sets keys[g] to level g's value for source row r (Null where its
// expression failed); rowOf(r, row) gives the row's cells. Both are called
// once a row, in source order. Levels sort ascending or descending, Null
// before every other value when ascending, in compareValues' order; a level
// grouping on a prefix sorts by the prefix first, then by the whole key, so
// each heading's rows stay together; rows that tie on every level keep
// their source order. A new group starts where a level's group value (its
// GroupOn and interval applied to the key) changes, and wherever an outer
// level's group starts. The rows are held within the row memory
// (limits.h), sorted on disk past it (RowSorter). Throws what the callbacks
// throw, and std::runtime_error when a temporary file fails.
SortedRows sortRows(const std::vector<GroupLevel>& levels, std::size_t rowCount,
                    const std::function<void(std::size_t, std::vector<Value>&)>& keysOf,
                    const std::function<void(std::size_t, std::vector<Value>&)>& rowOf,
                    std::size_t rowMemoryBytes = 0);

// sortRows as a table, for rows whose level values are at hand:
// `keys[g][r]` is level g's value for source row r. `order[p]` is the source
// row printed at position p.
struct GroupedOrder {
  std::vector<std::size_t> order;
  Grouping grouping;
};
GroupedOrder groupRows(const std::vector<GroupLevel>& levels, const std::vector<std::vector<Value>>& keys,
                       std::size_t rowCount, std::size_t rowMemoryBytes = 0);

}  // namespace quorlin::engine
