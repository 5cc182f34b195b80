// engine/layout/paginate.h: where each band of a report falls on the pages.
//
// A pure function over band heights and flags, so page breaking is tested
// by a table of cases without fonts or databases. Offsets are twips from the
// top of the page's body area (the top margin), which holds the page header
// (placed by pagination) and the bands; the page footer sits below it.
//
// Threads: a pure function of integers, with no shared state: safe on any
// thread (a Paginator object belongs to one).
// Locale: not used.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace quorlin::engine {

struct Block {
  int height = 0;
  // Offsets strictly inside the block where it may be cut (between text
  // lines), ascending. A block without them moves whole to the next page.
  std::vector<int> breaks;
  // Moves to a fresh page rather than being cut, when it fits on one.
  bool keepTogether = false;
  // This block and the next keepWithNext blocks start on one page if they
  // fit there together (group keep-together, header with first detail).
  std::size_t keepWithNext = 0;
  bool newPageBefore = false, newPageAfter = false;
  // The report header: printed above the first page's page header.
  bool reportHeader = false;
  // Blocks (earlier group headers) to print again at the top of a page on
  // which this block continues its group, outermost first.
  std::vector<std::size_t> repeatHeaders;
};

struct PageFrame {
  int bodyHeight = 0;        // from the top margin to the top of the page footer
  int pageHeaderHeight = 0;  // 0 for none
  // False: no page header on a page that holds the report header.
  bool pageHeaderWithReportHeader = true;
};

// One piece of a block on one page: rows [from, to) of the block drawn at y.
struct Placement {
  std::size_t block = 0;
  int page = 0;
  int y = 0;
  int from = 0, to = 0;
  bool repeated = false;  // a group header printed again on a continued page
};

struct PageSlots {
  int pageHeaderY = -1;  // -1: no page header on this page
  bool hasReportHeader = false;
};

struct Pagination {
  std::vector<Placement> placements;  // in print order
  std::vector<PageSlots> pages;       // at least one page
};

// Breaks `blocks` into pages of `frame`. Never fails: a block taller than a
// page is cut at its breaks, or at the page's end when it has none.
Pagination paginate(const std::vector<Block>& blocks, const PageFrame& frame);

// Block `index`, or null for an index past the blocks there are.
using BlockAt = std::function<const Block*(std::size_t index)>;

// The same breaking one block at a time, so that layout hands on each page
// as soon as it is complete: paginate() is this over a whole vector.
class Paginator {
 public:
  // Keeps a copy of `frame`.
  explicit Paginator(const PageFrame& frame);

  // Places block `index`; blocks come in order from 0, each once. `at` must
  // give that block, the keepWithNext blocks after it (null past the last
  // block) and the blocks of its repeatHeaders; it is not kept. Throws
  // limits::LimitError when the pages pass the request's limit.
  void place(std::size_t index, const BlockAt& at);
  // After the last block. Only then is the last page complete.
  void finish();

  // Placements made so far, in print order; the caller may take them out.
  std::vector<Placement>& placements() { return out_.placements; }
  // Every page begun so far: all but the last are complete before finish().
  const std::vector<PageSlots>& pages() const { return out_.pages; }

 private:
  void startPage();
  void placeHeaderIfDue();
  void newPage(const Block& forBlock, const BlockAt& at);
  int page() const { return static_cast<int>(out_.pages.size()) - 1; }
  int freshRoom(const Block& b, const BlockAt& at) const;

  PageFrame f_;
  Pagination out_;
  int y_ = 0;
  bool hasContent_ = false;  // a block (not a repeated header) is on the page
  bool headerPlaced_ = false;
  bool pendingBreak_ = false;
  bool placedAny_ = false;
};

}  // namespace quorlin::engine
