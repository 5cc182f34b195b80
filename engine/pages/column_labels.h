#pragma once
// Which labels of a header band head which columns of the detail band:
// one matching for every writer that gives a table its column headings
// (the workbooks' heading row, the PDF's header row of each table).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>
#include "engine/pages/pages.h"

namespace quorlin::pages {

// One column of the detail band: its extent in twips and its line (of
// linesOf), top first.
struct ColumnSpan {
  int left = 0, width = 0;
  std::size_t line = 0;
};

// The width two extents share, twips; 0 when they do not meet.
inline int overlap(int aLeft, int aWidth, int bLeft, int bWidth) {
  return std::max(0, std::min(aLeft + aWidth, bLeft + bWidth) - std::max(aLeft, bLeft));
}

// The controls of a band in lines, top to bottom: a control whose top lies
// at or below the bottom of a control of the current line starts the next.
// The pointers view `controls`.
inline std::vector<std::vector<const BandControl*>> linesOf(const std::vector<BandControl>& controls) {
  std::vector<const BandControl*> byTop;
  for (const BandControl& c : controls) byTop.push_back(&c);
  std::stable_sort(byTop.begin(), byTop.end(), [](auto* a, auto* b) { return a->top < b->top; });
  std::vector<std::vector<const BandControl*>> lines;
  int bottom = 0;
  for (const BandControl* c : byTop) {
    if (lines.empty() || c->top >= bottom) {
      lines.emplace_back();
      bottom = c->top + std::max(c->height, 1);
    }
    lines.back().push_back(c);
    bottom = std::min(bottom, c->top + std::max(c->height, 1));
  }
  return lines;
}

// The detail band's columns: its text boxes (not its labels), line by line
// and left to right in each line, `limit` at most.
inline std::vector<ColumnSpan> columnsOf(const std::vector<BandControl>& detail, std::size_t limit = SIZE_MAX) {
  std::vector<ColumnSpan> columns;
  const auto lines = linesOf(detail);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    std::vector<const BandControl*> line = lines[k];
    std::stable_sort(line.begin(), line.end(), [](auto* a, auto* b) { return a->left < b->left; });
    for (const BandControl* c : line)
      if (!c->isLabel && columns.size() < limit) columns.push_back({c->left, c->width, k});
  }
  return columns;
}

// For each control of `header`, the index of the column it heads, else
// columns.size(). Only labels with a caption head a column; each heads one
// column at most and each column has one label at most: the pairs whose
// extents agree best are taken first, so a label stays over its own box and
// a wide note below takes none of the labels of the boxes above it. A label
// over the centres of two columns of a line, and over no single column's of
// any line, is a title, not a heading.
inline std::vector<std::size_t> labelsOverColumns(const std::vector<BandControl>& header,
                                                  const std::vector<ColumnSpan>& columns) {
  struct Pair {
    double agreement;
    std::size_t label, column;
  };
  std::vector<Pair> pairs;
  for (std::size_t j = 0; j < header.size(); ++j) {
    const BandControl& l = header[j];
    if (!l.isLabel || l.formatted.empty()) continue;
    std::map<std::size_t, int> centres;
    for (const ColumnSpan& col : columns) {
      const int mid = col.left + col.width / 2;
      if (mid >= l.left && mid < l.left + l.width) ++centres[col.line];
    }
    if (!centres.empty() && std::none_of(centres.begin(), centres.end(), [](const auto& c) { return c.second == 1; }))
      continue;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const int o = overlap(l.left, l.width, columns[i].left, columns[i].width);
      if (o > 0) pairs.push_back({static_cast<double>(o) / std::max(l.width, columns[i].width), j, i});
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.agreement > b.agreement; });
  std::vector<std::size_t> headed(header.size(), columns.size());
  std::vector<bool> named(columns.size(), false);
  for (const Pair& p : pairs) {
    if (headed[p.label] != columns.size() || named[p.column]) continue;
    headed[p.label] = p.column;
    named[p.column] = true;
  }
  return headed;
}

}  // namespace quorlin::pages
