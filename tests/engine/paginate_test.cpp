// Page breaking as a table of cases: blocks in, placements out.
#include <gtest/gtest.h>

#include <sstream>

#include "engine/layout/paginate.h"

namespace quorlin::engine {
namespace {

// "block:page@y[from-to]" for each placement, "r" marking a repeated header;
// then "|h" and the page header offsets.
std::string describe(const Pagination& p) {
  std::ostringstream out;
  for (const auto& pl : p.placements) {
    out << pl.block << ":" << pl.page << "@" << pl.y;
    // A first piece prints no range even when its block is cut, so its end shows only as the next
    // piece's start: the 1500-high block below prints 1:0@500, then 1:1@0[300-1200].
    if (pl.from != 0 || pl.repeated) out << "[" << pl.from << "-" << pl.to << "]";
    if (pl.repeated) out << "r";
    out << " ";
  }
  out << "|h";
  // An offset of -1 stands for a page without a page header.
  for (const auto& page : p.pages) out << " " << page.pageHeaderY;
  return out.str();
}

Block block(int h) {
  Block b;
  b.height = h;
  b.keepTogether = true;
  return b;
}

struct Case {
  const char* name;
  std::vector<Block> blocks;
  PageFrame frame;
  const char* want;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  const PageFrame plain{1000, 0, true};
  const PageFrame withHeader{1000, 100, true};
  out.push_back({"all on one page", {block(300), block(300), block(300)}, plain, "0:0@0 1:0@300 2:0@600 |h -1"});
  out.push_back({"third block moves on", {block(400), block(400), block(400)}, plain, "0:0@0 1:0@400 2:1@0 |h -1 -1"});
  // The header takes 100 of the 1000, so the second block would end at 1100 and moves; without a
  // header both would fit exactly.
  out.push_back({"page header on every page", {block(500), block(500)}, withHeader,
                 "0:0@100 1:1@100 |h 0 0"});
  {
    Block rh = block(200);
    rh.reportHeader = true;
    // The page header goes under the report header at 200, so the next block starts at 200 + 100.
    out.push_back({"report header above the first page header", {rh, block(300)}, withHeader,
                   "0:0@0 1:0@300 |h 200"});
    // With the frame's last field false, page 0 has no page header and the 300 block starts at
    // 200; page 1 has its header again.
    out.push_back({"no page header with the report header", {rh, block(300), block(700)}, PageFrame{1000, 100, false},
                   "0:0@0 1:0@200 2:1@100 |h -1 0"});
  }
  {
    Block b = block(300);
    b.newPageBefore = true;
    Block a = block(300);
    a.newPageAfter = true;
    out.push_back({"force new page before and after", {block(100), b, a, block(100)}, plain,
                   "0:0@0 1:1@0 2:1@300 3:2@0 |h -1 -1 -1"});
    out.push_back({"no empty first page for a break before the first block", {b, block(100)}, plain,
                   "0:0@0 1:0@300 |h -1"});
  }
  {
    Block grow;
    grow.height = 1500;
    grow.breaks = {300, 600, 900, 1200};
    grow.keepTogether = false;
    // Page 0 has 500 left, which takes the break at 300 but not 600. Page 1 then runs from 300 to
    // 1200, because running on to 1500 would need 1200.
    out.push_back({"can-grow text continues on the next page", {block(500), grow}, plain,
                   "0:0@0 1:0@500 1:1@0[300-1200] 1:2@0[1200-1500] |h -1 -1 -1"});
    Block together = grow;
    together.height = 900;
    together.breaks = {300, 600};
    together.keepTogether = true;
    // The break at 300 would fit the 500 left, but 900 fits a whole page, so the band moves uncut.
    out.push_back({"keep-together moves a band that fits a page", {block(500), together}, plain,
                   "0:0@0 1:1@0 |h -1 -1"});
    Block tall = together;
    tall.height = 1800;
    tall.breaks = {600, 1200};
    // No page can hold 1800, so the breaks count again. Two steps of 600 exceed 1000, so each page
    // takes one.
    out.push_back({"keep-together band taller than a page is cut", {block(500), tall}, plain,
                   "0:0@0 1:1@0 1:2@0[600-1200] 1:3@0[1200-1800] |h -1 -1 -1 -1"});
    Block solid;
    solid.height = 2500;
    out.push_back({"a band without breaks is cut at the page end when alone", {solid}, plain,
                   "0:0@0 0:1@0[1000-2000] 0:2@0[2000-2500] |h -1 -1 -1"});
  }
  {
    Block header = block(200);
    header.keepWithNext = 1;
    // keepWithNext counts the blocks that must follow on the same page: 700 + 200 fits, but the
    // detail would end at 1100, so the header moves too.
    out.push_back({"group header stays with its first detail", {block(700), header, block(200)}, plain,
                   "0:0@0 1:1@0 2:1@200 |h -1 -1"});
    out.push_back({"header with first detail when there is room", {block(500), header, block(200)}, plain,
                   "0:0@0 1:0@500 2:0@700 |h -1"});
    Block whole = block(200);
    whole.keepWithNext = 3;
    out.push_back({"whole group moves to a fresh page", {block(500), whole, block(200), block(200), block(100)}, plain,
                   "0:0@0 1:1@0 2:1@200 3:1@400 4:1@600 |h -1 -1"});
    Block huge = block(200);
    huge.keepWithNext = 6;
    std::vector<Block> big{block(500), huge};
    for (int i = 0; i < 6; ++i) big.push_back(block(200));
    // The group needs 7 * 200 = 1400, more than a page, so moving it would gain nothing and it
    // starts at 500. Block 7 ends at exactly 1000 and still fits.
    out.push_back({"a group longer than a page is not moved", big, plain,
                   "0:0@0 1:0@500 2:0@700 3:1@0 4:1@200 5:1@400 6:1@600 7:1@800 |h -1 -1"});
  }
  {
    Block header = block(200);
    Block detail = block(300);
    detail.repeatHeaders = {0};
    // repeatHeaders holds block indexes. The third detail would end at 1200, so page 1 starts with
    // block 0 again at 100 and the detail follows at 300.
    out.push_back({"repeated group header on a continued page", {header, detail, detail, detail, detail}, withHeader,
                   "0:0@100 1:0@300 2:0@600 0:1@100[0-200]r 3:1@300 4:1@600 |h 0 0"});
  }
  out.push_back({"no blocks still make one page", {}, withHeader, "|h 0"});
  return out;
}

TEST(Paginate, TableOfCases) {
  for (const auto& c : cases()) EXPECT_EQ(describe(paginate(c.blocks, c.frame)), c.want) << c.name;
}

}  // namespace
}  // namespace quorlin::engine
