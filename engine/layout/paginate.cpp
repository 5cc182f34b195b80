#include "engine/layout/paginate.h"

#include <algorithm>

#include "engine/limits/limits.h"

namespace quorlin::engine {

Paginator::Paginator(const PageFrame& frame) : f_(frame) { startPage(); }

void Paginator::startPage() {
  limits::checkPages(out_.pages.size() + 1);
  out_.pages.emplace_back();
  y_ = 0;
  headerPlaced_ = false;
  hasContent_ = false;
}

// The page header goes on as soon as the first block that is not the
// report header is about to print.
void Paginator::placeHeaderIfDue() {
  if (headerPlaced_) return;
  headerPlaced_ = true;
  auto& page = out_.pages.back();
  if (f_.pageHeaderHeight <= 0) return;
  if (page.hasReportHeader && !f_.pageHeaderWithReportHeader) return;
  page.pageHeaderY = y_;
  y_ += f_.pageHeaderHeight;
}

void Paginator::newPage(const Block& forBlock, const BlockAt& at) {
  startPage();
  if (!forBlock.reportHeader) placeHeaderIfDue();
  for (std::size_t h : forBlock.repeatHeaders) {
    const Block* header = at(h);
    if (!header) continue;
    out_.placements.push_back({h, page(), y_, 0, header->height, true});
    y_ += header->height;
  }
}

// The room a fresh page offers a block (below its header and repeats).
int Paginator::freshRoom(const Block& b, const BlockAt& at) const {
  int room = f_.bodyHeight - f_.pageHeaderHeight;
  for (std::size_t h : b.repeatHeaders)
    if (const Block* header = at(h)) room -= header->height;
  return room;
}

void Paginator::place(std::size_t i, const BlockAt& at) {
  placedAny_ = true;
  const Block& b = *at(i);
  if (b.reportHeader) out_.pages.back().hasReportHeader = true;
  else placeHeaderIfDue();
  if ((b.newPageBefore || pendingBreak_) && hasContent_) newPage(b, at);
  pendingBreak_ = false;

  // Keep this block (and those tied to it) on one page when they fit on one.
  if (hasContent_) {
    long together = b.height;
    for (std::size_t k = 1; k <= b.keepWithNext; ++k) {
      const Block* next = at(i + k);
      if (!next) break;
      together += next->height;
    }
    bool tied = b.keepWithNext > 0 || b.keepTogether;
    if (tied && together <= freshRoom(b, at) && y_ + together > f_.bodyHeight) newPage(b, at);
  }

  int from = 0;
  for (;;) {
    const int room = f_.bodyHeight - y_;
    if (b.height - from <= room) {
      out_.placements.push_back({i, page(), y_, from, b.height, false});
      y_ += b.height - from;
      hasContent_ = true;
      break;
    }
    int cut = -1;
    const bool moveWhole = b.keepTogether && from == 0 && b.height <= freshRoom(b, at) && hasContent_;
    if (!moveWhole)
      for (int br : b.breaks)
        if (br > from && br - from <= room) cut = br;
    if (cut < 0) {
      if (hasContent_) {
        newPage(b, at);
        continue;
      }
      // Alone on a page and still too tall: cut where the page ends.
      cut = room > 0 ? from + room : b.height;
    }
    out_.placements.push_back({i, page(), y_, from, cut, false});
    y_ += cut - from;
    hasContent_ = true;
    from = cut;
    if (from >= b.height) break;
    newPage(b, at);
  }
  if (b.newPageAfter) pendingBreak_ = true;
}

void Paginator::finish() {
  // An empty report still prints its page header.
  if (!placedAny_) placeHeaderIfDue();
}

Pagination paginate(const std::vector<Block>& blocks, const PageFrame& frame) {
  Paginator paginator(frame);
  const BlockAt at = [&blocks](std::size_t i) { return i < blocks.size() ? &blocks[i] : nullptr; };
  for (std::size_t i = 0; i < blocks.size(); ++i) paginator.place(i, at);
  paginator.finish();
  return {std::move(paginator.placements()), paginator.pages()};
}

}  // namespace quorlin::engine
