#include "engine/layout/paginate.h"

#include <algorithm>

#include "engine/limits/limits.h"

namespace quorlin::engine {
namespace {

class Paginator {
 public:
  Paginator(const std::vector<Block>& blocks, const PageFrame& frame) : blocks_(blocks), f_(frame) {}

  Pagination run() {
    startPage();
    for (std::size_t i = 0; i < blocks_.size(); ++i) placeBlock(i);
    // An empty report still prints its page header.
    if (blocks_.empty()) placeHeaderIfDue();
    return std::move(out_);
  }

 private:
  void startPage() {
    limits::checkPages(out_.pages.size() + 1);
    out_.pages.emplace_back();
    y_ = 0;
    headerPlaced_ = false;
    hasContent_ = false;
  }

  // The page header goes on as soon as the first block that is not the
  // report header is about to print.
  void placeHeaderIfDue() {
    if (headerPlaced_) return;
    headerPlaced_ = true;
    auto& page = out_.pages.back();
    if (f_.pageHeaderHeight <= 0) return;
    if (page.hasReportHeader && !f_.pageHeaderWithReportHeader) return;
    page.pageHeaderY = y_;
    y_ += f_.pageHeaderHeight;
  }

  void newPage(std::size_t forBlock) {
    startPage();
    if (!blocks_[forBlock].reportHeader) placeHeaderIfDue();
    for (std::size_t h : blocks_[forBlock].repeatHeaders) {
      if (h >= blocks_.size()) continue;
      out_.placements.push_back({h, page(), y_, 0, blocks_[h].height, true});
      y_ += blocks_[h].height;
    }
  }

  int page() const { return static_cast<int>(out_.pages.size()) - 1; }
  bool pageHasContent() const { return hasContent_; }
  // The room a fresh page offers a block (below its header and repeats).
  int freshRoom(std::size_t i) const {
    int room = f_.bodyHeight - f_.pageHeaderHeight;
    for (std::size_t h : blocks_[i].repeatHeaders)
      if (h < blocks_.size()) room -= blocks_[h].height;
    return room;
  }

  void placeBlock(std::size_t i) {
    const Block& b = blocks_[i];
    if (b.reportHeader) out_.pages.back().hasReportHeader = true;
    else placeHeaderIfDue();
    if ((b.newPageBefore || pendingBreak_) && pageHasContent()) newPage(i);
    pendingBreak_ = false;

    // Keep this block (and those tied to it) on one page when they fit on one.
    if (pageHasContent()) {
      long together = b.height;
      for (std::size_t k = 1; k <= b.keepWithNext && i + k < blocks_.size(); ++k) together += blocks_[i + k].height;
      bool tied = b.keepWithNext > 0 || b.keepTogether;
      if (tied && together <= freshRoom(i) && y_ + together > f_.bodyHeight) newPage(i);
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
      const bool moveWhole = b.keepTogether && from == 0 && b.height <= freshRoom(i) && pageHasContent();
      if (!moveWhole)
        for (int br : b.breaks)
          if (br > from && br - from <= room) cut = br;
      if (cut < 0) {
        if (pageHasContent()) {
          newPage(i);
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
      newPage(i);
    }
    if (b.newPageAfter) pendingBreak_ = true;
  }

  const std::vector<Block>& blocks_;
  const PageFrame& f_;
  Pagination out_;
  int y_ = 0;
  bool hasContent_ = false;  // a block (not a repeated header) is on the page
  bool headerPlaced_ = false;
  bool pendingBreak_ = false;
};

}  // namespace

Pagination paginate(const std::vector<Block>& blocks, const PageFrame& frame) {
  return Paginator(blocks, frame).run();
}

}  // namespace quorlin::engine
