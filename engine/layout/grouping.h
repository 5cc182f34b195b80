// engine/layout/grouping.h: the print order of a report's rows and its groups.
//
// The first layout stage, a pure function of values: from each row's value
// for each sorting and grouping level to the rows in print order and, for
// every level, where each group begins and ends. It knows nothing of
// expressions or bands, so it is tested by a table of rows to groups.
//
// Threads: a pure function with no state; single-threaded only in that the
// whole engine is. Locale: values compare without the locale, as value.h's
// compareValues orders them (Null first, numbers and dates by value, texts
// in a reader's order without regard to letter case); grouping on prefixes
// takes characters, and intervals convert with toText and toNumber, which
// ignore the locale too.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/report/definition.h"

namespace quorlin::engine {

struct Grouping {
  // order[p]: the source row printed at position p.
  std::vector<std::size_t> order;
  // For every level g and position p: whether a group of level g starts at
  // p, and the positions [begin, end) of the group holding p. A level
  // without header and footer only sorts: its groups are those of the level
  // outside it (the whole report for the first level).
  std::vector<std::vector<bool>> starts;
  std::vector<std::vector<std::size_t>> begin, end;
};

// Sorts `rowCount` rows by `levels` and finds their groups. `keys[g][r]` is
// level g's value for source row r (Null where its expression failed).
// Levels sort ascending or descending, Null before every other value when
// ascending; a level grouping on a prefix sorts by the prefix first, then by
// the whole key, so each heading's rows stay together; rows that tie on
// every level keep their source order. A new
// group starts where a level's group value (its GroupOn and interval applied
// to the key) changes, and wherever an outer level's group starts.
Grouping groupRows(const std::vector<GroupLevel>& levels, const std::vector<std::vector<Value>>& keys,
                   std::size_t rowCount);

}  // namespace quorlin::engine
