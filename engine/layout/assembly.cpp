#include "engine/layout/assembly.h"

#include <algorithm>
#include <variant>
#include <vector>

#include "engine/limits/limits.h"
#include "engine/layout/paginate.h"
#include "engine/text/text.h"

namespace quorlin::engine {
namespace {

using pages::SectionKind;

// Copies the part [from, to) of a band onto a page at body offset y.
// `consume`: the band is placed whole and never again, so its items move.
void slice(const ReportDefinition& def, Band& band, int from, int to, int x0, int y0, pages::Page& page,
           bool consume = false) {
  const int dy = y0 - from;
  if (band.section && band.section->backColor) {
    pages::BoxItem bg;
    bg.rect = {x0, y0, def.paperWidth - def.marginLeft - def.marginRight, to - from};
    bg.fill = band.section->backColor;
    page.items.emplace_back(bg);
  }
  for (auto& it : band.items) {
    if (auto* t = std::get_if<pages::TextItem>(&it)) {
      const int top = t->rect.y, bottom = t->rect.y + t->rect.height;
      if (top >= from && bottom <= to) {
        if (t->rect.height == 0 && !(top < to || (top == to && to == band.height))) continue;
        pages::TextItem copy = consume ? std::move(*t) : *t;
        copy.rect.x += x0;
        copy.rect.y += dy;
        page.items.emplace_back(std::move(copy));
        continue;
      }
      if (bottom <= from || top >= to) continue;
      // A text cut by the page's end: each line goes to the part where it ends.
      const double lh = metricsFor(t->font).lineSpacing();
      pages::TextItem part = *t;
      part.lines.clear();
      int firstTop = -1;
      for (std::size_t k = 0; k < t->lines.size(); ++k) {
        int lineTop = top + lineOffset(lh, k);
        int lineBottom = top + lineOffset(lh, k + 1);
        if (lineBottom <= from || (lineBottom > to && to != band.height)) continue;
        if (firstTop < 0) firstTop = lineTop;
        part.lines.push_back(t->lines[k]);
      }
      if (part.lines.empty()) continue;
      const int partTop = std::max(from, firstTop - kTextPaddingY);
      const int partBottom = std::min(to, partTop + lineOffset(lh, part.lines.size()));
      part.rect.x += x0;
      part.rect.y = partTop + dy;
      part.rect.height = std::max(0, partBottom - partTop);
      page.items.emplace_back(std::move(part));
    } else if (auto* b = std::get_if<pages::BoxItem>(&it)) {
      int top = std::max(from, b->rect.y), bottom = std::min(to, b->rect.y + b->rect.height);
      if (bottom <= top && b->rect.height > 0) continue;
      if (b->rect.height == 0 && (b->rect.y < from || b->rect.y >= to)) continue;
      pages::BoxItem copy = *b;
      copy.rect.x += x0;
      copy.rect.y = top + dy;
      copy.rect.height = bottom - top;
      page.items.emplace_back(copy);
    } else if (auto* p = std::get_if<pages::ImageItem>(&it)) {
      // A picture is never cut: it goes whole with the part its top is in.
      if (p->rect.y < from || (p->rect.y >= to && !(p->rect.y == to && to == band.height))) continue;
      pages::ImageItem copy = *p;
      copy.rect.x += x0;
      copy.rect.y += dy;
      copy.drawn.x += x0;
      copy.drawn.y += dy;
      page.items.emplace_back(std::move(copy));
    } else if (auto* l = std::get_if<pages::LineItem>(&it)) {
      int top = std::min(l->y1, l->y2), bottom = std::max(l->y1, l->y2);
      bool vertical = l->x1 == l->x2 && bottom > top;
      // A rule on the band's bottom edge belongs to the band's last part.
      bool inPart = top >= from && (top < to || (top == to && to == band.height));
      if (!vertical && !inPart) continue;
      if (vertical && (bottom <= from || top >= to)) continue;
      pages::LineItem copy = *l;
      copy.x1 += x0;
      copy.x2 += x0;
      if (vertical) {
        copy.y1 = std::clamp(copy.y1, from, to);
        copy.y2 = std::clamp(copy.y2, from, to);
      }
      copy.y1 += dy;
      copy.y2 += dy;
      page.items.emplace_back(copy);
    } else if (auto* p = std::get_if<pages::PathItem>(&it)) {
      // Whole, on the part where it begins: a chart's box keeps breaks out of it.
      const int top = pathSpan(*p).first;
      if (top < from || top >= to) continue;
      pages::PathItem copy = consume ? std::move(*p) : *p;
      for (pages::Point& pt : copy.points) {
        pt.x += x0;
        pt.y += dy;
      }
      page.items.emplace_back(std::move(copy));
    }
  }
}

}  // namespace

pages::Pages assemblePages(const ReportDefinition& def, Body body, BandMaker& maker, std::size_t rowCount) {
  const std::size_t n = rowCount;
  // Page header and footer heights come from the first page's instance.
  auto pageBand = [&](const Section& s, SectionKind kind, std::size_t row, int page, int count) {
    return maker.make(s, kind, -1, row, 0, n, page, count);
  };
  const bool hasHeader = def.pageHeader.present && def.pageHeader.visible;
  const bool hasFooter = def.pageFooter.present && def.pageFooter.visible;
  const int headerHeight = hasHeader ? pageBand(def.pageHeader, SectionKind::PageHeader, n ? 0 : kNoRow, 1, 1).height : 0;
  const int footerHeight = hasFooter ? pageBand(def.pageFooter, SectionKind::PageFooter, n ? 0 : kNoRow, 1, 1).height : 0;

  PageFrame frame;
  frame.bodyHeight = std::max(1, def.paperHeight - def.marginTop - def.marginBottom - footerHeight);
  frame.pageHeaderHeight = headerHeight;
  frame.pageHeaderWithReportHeader = def.pageHeaderWithReportHeader;
  Pagination pagination = paginate(body.blocks, frame);

  pages::Pages out;
  out.reportName = def.name;
  out.caption = def.caption;
  out.author = def.author;
  out.marginLeft = def.marginLeft;
  out.marginTop = def.marginTop;
  out.marginRight = def.marginRight;
  out.marginBottom = def.marginBottom;
  const int count = static_cast<int>(pagination.pages.size());
  out.pages.resize(pagination.pages.size());
  for (auto& p : out.pages) {
    p.widthTwips = def.paperWidth;
    p.heightTwips = def.paperHeight;
  }
  // The first and last row shown on each page, for the page sections.
  std::vector<std::size_t> firstRow(pagination.pages.size(), kNoRow), lastRow(pagination.pages.size(), kNoRow);
  for (const auto& pl : pagination.placements) {
    std::size_t r = body.bands[pl.block].row;
    if (r == kNoRow) continue;
    auto pi = static_cast<std::size_t>(pl.page);
    if (firstRow[pi] == kNoRow) firstRow[pi] = r;
    lastRow[pi] = r;
  }
  std::size_t next = 0;
  for (int pi = 0; pi < count; ++pi) {
    limits::checkpoint();
    const auto& pageSlots = pagination.pages[static_cast<std::size_t>(pi)];
    pages::Page& page = out.pages[static_cast<std::size_t>(pi)];
    std::size_t row = firstRow[static_cast<std::size_t>(pi)];
    if (row == kNoRow) row = n ? (pi == 0 ? 0 : n - 1) : kNoRow;
    auto placeBody = [&](std::size_t upTo) {
      for (; next < pagination.placements.size() && pagination.placements[next].page == pi && next < upTo; ++next) {
        const auto& pl = pagination.placements[next];
        Band& band = body.bands[pl.block];
        if (!band.deferred.empty()) maker.refresh(band, pi + 1, count);
        const bool repeatable = band.kind == SectionKind::GroupHeader && band.section->repeatSection;
        const bool whole = pl.from == 0 && pl.to == band.height && !pl.repeated && !repeatable;
        slice(def, band, pl.from, pl.to, def.marginLeft, def.marginTop + pl.y, page, whole);
        if (pl.from == 0 && !pl.repeated) {
          if (band.kind == SectionKind::GroupHeader)
            page.outline.push_back({band.level, std::move(band.outlineTitle), def.marginTop + pl.y});
          band.record.page = pi;
          if (repeatable) out.bands.push_back(band.record);
          else out.bands.push_back(std::move(band.record));
        }
        if (whole) band.items = {};
      }
    };
    if (pageSlots.pageHeaderY >= 0) {
      // Blocks above the page header (the report header) print first.
      std::size_t k = next;
      while (k < pagination.placements.size() && pagination.placements[k].page == pi &&
             pagination.placements[k].y < pageSlots.pageHeaderY)
        ++k;
      placeBody(k);
      Band header = pageBand(def.pageHeader, SectionKind::PageHeader, row, pi + 1, count);
      slice(def, header, 0, headerHeight, def.marginLeft, def.marginTop + pageSlots.pageHeaderY, page);
      header.record.page = pi;
      out.bands.push_back(std::move(header.record));
    }
    placeBody(pagination.placements.size());
    bool footerHere = hasFooter && (def.pageFooterWithReportHeader || !pageSlots.hasReportHeader);
    if (footerHere) {
      std::size_t frow = lastRow[static_cast<std::size_t>(pi)];
      if (frow == kNoRow) frow = row;
      Band footer = pageBand(def.pageFooter, SectionKind::PageFooter, frow, pi + 1, count);
      slice(def, footer, 0, footerHeight, def.marginLeft, def.marginTop + frame.bodyHeight, page);
      footer.record.page = pi;
      out.bands.push_back(std::move(footer.record));
    }
  }
  return out;
}

}  // namespace quorlin::engine
