#include "engine/layout/assembly.h"
#include "engine/report/locale.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "engine/limits/limits.h"
#include "engine/layout/bands.h"
#include "engine/layout/paginate.h"
#include "engine/text/text.h"

namespace quorlin::engine {
namespace {

using pages::SectionKind;

// Marks what one band item put on a page (nothing, when it lies outside the
// part) with the item's mark, as it goes out of scope: the page's element
// grows when the item before was of the same one.
struct MarkCopied {
  MarkCopied(pages::Page& p, const pages::Mark* m) : page(p), mark(m), before(p.items.size()) {}
  pages::Page& page;
  const pages::Mark* mark;
  std::size_t before;
  MarkCopied(const MarkCopied&) = delete;
  MarkCopied& operator=(const MarkCopied&) = delete;
  ~MarkCopied() {
    if (!mark || page.items.size() == before) return;
    auto& marks = page.marks;
    if (!marks.empty() && marks.back().mark.element == mark->element && marks.back().first + marks.back().count == before)
      marks.back().count += page.items.size() - before;
    else
      marks.push_back({before, page.items.size() - before, *mark});
  }
};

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
  auto mark = band.marks.begin();
  for (std::size_t k = 0; k < band.items.size(); ++k) {
    auto& it = band.items[k];
    while (mark != band.marks.end() && mark->first + mark->count <= k) ++mark;
    const MarkCopied marked{page, mark != band.marks.end() && mark->first <= k ? &mark->mark : nullptr};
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

// One run of the third stage: bands made and placed a row at a time, pages
// assembled (when there is a sink) as soon as pagination has moved past them.
class Assembler {
 public:
  Assembler(const ReportDefinition& def, const Grouping& grouping, ReportRows& rows, LayoutShared& shared,
            BandMaker::Purpose purpose, std::size_t pageCount, pages::PageSink* sink)
      : def_(def),
        grouping_(grouping),
        n_(rows.size()),
        pageMaker_(def, rows, shared, purpose),
        bodyMaker_(def, rows, shared, purpose),
        count_(static_cast<int>(pageCount)),
        sink_(sink),
        db_(shared.db) {}

  std::size_t run() {
    // Page header and footer heights come from the first page's instance.
    hasHeader_ = def_.pageHeader.present && def_.pageHeader.visible;
    hasFooter_ = def_.pageFooter.present && def_.pageFooter.visible;
    headerHeight_ = hasHeader_ ? pageBand(def_.pageHeader, SectionKind::PageHeader, n_ ? 0 : kNoRow, 1, 1).height : 0;
    footerHeight_ = hasFooter_ ? pageBand(def_.pageFooter, SectionKind::PageFooter, n_ ? 0 : kNoRow, 1, 1).height : 0;
    frame_.bodyHeight = std::max(1, def_.paperHeight - def_.marginTop - def_.marginBottom - footerHeight_);
    frame_.pageHeaderHeight = headerHeight_;
    frame_.pageHeaderWithReportHeader = def_.pageHeaderWithReportHeader;

    if (sink_) {
      pages::DocumentInfo info;
      info.reportName = def_.name;
      info.caption = def_.caption;
      info.author = def_.author;
      // The report's own language, else its locale's, else English.
      if (!def_.language.empty()) info.language = def_.language;
      else if (const FormatLocale* locale = currentLocale()) info.language = locale->language;
      info.pdfA = def_.pdfA.value_or(false);
      info.marginLeft = def_.marginLeft;
      info.marginTop = def_.marginTop;
      info.marginRight = def_.marginRight;
      info.marginBottom = def_.marginBottom;
      info.pageCount = static_cast<std::size_t>(count_);
      info.detailDesign = designedControls(def_.detail);
      sink_->begin(info);
    }
    BodyPrinter printer(def_, grouping_, bodyMaker_, body_, frame_.bodyHeight);
    Paginator paginator(frame_);
    const BlockAt at = [this](std::size_t i) -> const Block* {
      if (body_.holds(i)) return &body_.block(i);
      auto it = kept_.find(i);
      return it != kept_.end() ? &it->second.block : nullptr;
    };
    while (printer.step()) {
      for (const std::size_t settled = printer.settled(); placed_ < settled; ++placed_) paginator.place(placed_, at);
      handOn(paginator, false);
    }
    for (; placed_ < body_.size(); ++placed_) paginator.place(placed_, at);
    paginator.finish();
    handOn(paginator, true);
    if (sink_) {
      if (paginator.pages().size() != static_cast<std::size_t>(count_)) {
        const std::string counts = "its pages were counted as " + std::to_string(count_) + " and laid out as " +
                                   std::to_string(paginator.pages().size());
        // Over one snapshot (or rows alone) both passes read the same data,
        // and only a fault of layout can make them differ.
        if (!db_ || db_->whyNoSnapshot().empty()) throw std::logic_error("Report '" + def_.name + "': " + counts + ".");
        throw DatabaseChanged("Report '" + def_.name + "': the database '" + db_->path() +
                              "' changed while the report was read, and " + counts + ", because " +
                              db_->whyNoSnapshot() + ".");
      }
      sink_->finish();
    }
    return paginator.pages().size();
  }

 private:
  struct Kept {
    Band band;
    Block block;
  };

  Band pageBand(const Section& s, SectionKind kind, std::size_t row, int page, int count) {
    return pageMaker_.make(s, kind, -1, row, 0, n_, page, count);
  }
  Band& bandAt(std::size_t i) { return body_.holds(i) ? body_.band(i) : kept_.at(i).band; }
  static bool repeats(const Band& band) { return band.kind == SectionKind::GroupHeader && band.section->repeatSection; }

  // Assembles and hands on the pages pagination has completed, then lets go
  // of the bands no later page needs.
  void handOn(Paginator& paginator, bool last) {
    auto& fresh = paginator.placements();
    waiting_.insert(waiting_.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    fresh.clear();
    // The newest page can still take blocks, so it is held back until the last call. The
    // subtraction needs pages() to hold at least one page.
    const std::size_t complete = paginator.pages().size() - (last ? 0 : 1);
    for (; done_ < complete; ++done_) {
      std::size_t m = 0;
      while (m < waiting_.size() && waiting_[m].page == static_cast<int>(done_)) ++m;
      if (sink_) assemble(static_cast<int>(done_), paginator.pages()[done_], m);
      waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(m));
    }
    // With 12 blocks placed and 9 and 11 waiting, blocks below 9 can go. Repeated placements do
    // not count, as their headers are moved to kept_ just below.
    std::size_t lowest = placed_;
    for (const Placement& pl : waiting_)
      if (!pl.repeated) lowest = std::min(lowest, pl.block);
    while (body_.first < lowest && !body_.bands.empty()) {
      if (repeats(body_.bands.front()))
        kept_.emplace(body_.first, Kept{std::move(body_.bands.front()), std::move(body_.blocks.front())});
      body_.bands.pop_front();
      body_.blocks.pop_front();
      ++body_.first;
    }
    // A repeating header is done with once its group is placed and no page
    // waiting to be assembled repeats it.
    for (auto it = kept_.begin(); it != kept_.end();) {
      const auto end = body_.groupEnd.find(it->first);
      const bool placed = end != body_.groupEnd.end() && end->second < placed_;
      const bool waiting = std::any_of(waiting_.begin(), waiting_.end(),
                                       [&](const Placement& pl) { return pl.block == it->first; });
      if (placed && !waiting) {
        body_.groupEnd.erase(end);
        it = kept_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Page `pi` from the first `m` waiting placements, which are its own.
  void assemble(int pi, const PageSlots& pageSlots, std::size_t m) {
    limits::checkpoint();
    pages::Page page;
    page.widthTwips = def_.paperWidth;
    page.heightTwips = def_.paperHeight;
    std::vector<pages::BandRecord> records;
    // The first and last row shown on the page, for the page sections.
    std::size_t firstRow = kNoRow, lastRow = kNoRow;
    std::size_t items = 0;  // about what the page holds, a background each aside
    for (std::size_t k = 0; k < m; ++k) {
      items += bandAt(waiting_[k].block).items.size();
      const std::size_t r = bandAt(waiting_[k].block).row;
      if (r == kNoRow) continue;
      if (firstRow == kNoRow) firstRow = r;
      lastRow = r;
    }
    page.items.reserve(items + m + def_.pageHeader.controls.size() + def_.pageFooter.controls.size());
    records.reserve(m + 2);
    std::size_t row = firstRow;
    if (row == kNoRow) row = n_ ? (pi == 0 ? 0 : n_ - 1) : kNoRow;
    std::size_t next = 0;
    auto placeBody = [&](std::size_t upTo) {
      for (; next < upTo; ++next) {
        const Placement& pl = waiting_[next];
        Band& band = bandAt(pl.block);
        if (!band.deferred.empty()) bodyMaker_.refresh(band, pi + 1, count_);
        const bool repeatable = repeats(band);
        const bool whole = pl.from == 0 && pl.to == band.height && !pl.repeated && !repeatable;
        slice(def_, band, pl.from, pl.to, def_.marginLeft, def_.marginTop + pl.y, page, whole);
        if (pl.from == 0 && !pl.repeated) {
          if (band.kind == SectionKind::GroupHeader)
            page.outline.push_back({band.level, std::move(band.outlineTitle), def_.marginTop + pl.y});
          band.record.page = pi;
          if (repeatable) records.push_back(band.record);
          else records.push_back(std::move(band.record));
          // A subreport's rows follow the row they print under.
          for (pages::BandRecord& sub : band.subRecords) {
            sub.page = pi;
            if (repeatable) records.push_back(sub);
            else records.push_back(std::move(sub));
          }
        }
        if (whole) band.items = {};
      }
    };
    if (pageSlots.pageHeaderY >= 0) {
      // Blocks above the page header (the report header) print first.
      std::size_t k = 0;
      while (k < m && waiting_[k].y < pageSlots.pageHeaderY) ++k;
      placeBody(k);
      Band header = pageBand(def_.pageHeader, SectionKind::PageHeader, row, pi + 1, count_);
      slice(def_, header, 0, headerHeight_, def_.marginLeft, def_.marginTop + pageSlots.pageHeaderY, page);
      header.record.page = pi;
      records.push_back(std::move(header.record));
    }
    placeBody(m);
    const bool footerHere = hasFooter_ && (def_.pageFooterWithReportHeader || !pageSlots.hasReportHeader);
    if (footerHere) {
      const std::size_t frow = lastRow != kNoRow ? lastRow : row;
      Band footer = pageBand(def_.pageFooter, SectionKind::PageFooter, frow, pi + 1, count_);
      slice(def_, footer, 0, footerHeight_, def_.marginLeft, def_.marginTop + frame_.bodyHeight, page);
      footer.record.page = pi;
      records.push_back(std::move(footer.record));
    }
    sink_->page(std::move(page));
    for (auto& r : records) sink_->band(std::move(r));
  }

  const ReportDefinition& def_;
  const Grouping& grouping_;
  const std::size_t n_;
  BandMaker pageMaker_, bodyMaker_;
  const int count_;
  pages::PageSink* sink_;
  const RequesterDatabase* db_;
  bool hasHeader_ = false, hasFooter_ = false;
  int headerHeight_ = 0, footerHeight_ = 0;
  PageFrame frame_;
  Body body_;
  std::map<std::size_t, Kept> kept_;  // repeating headers that left the body
  std::vector<Placement> waiting_;    // placements of pages not yet assembled
  std::size_t placed_ = 0;            // blocks given to pagination
  std::size_t done_ = 0;              // pages assembled
};

}  // namespace

std::size_t countPages(const ReportDefinition& def, const Grouping& grouping, ReportRows& rows,
                       LayoutShared& shared) {
  return Assembler(def, grouping, rows, shared, BandMaker::Purpose::Measure, 0, nullptr).run();
}

void assemblePages(const ReportDefinition& def, const Grouping& grouping, ReportRows& rows, std::size_t pageCount,
                   LayoutShared& shared, pages::PageSink& sink) {
  // pageCount must be what countPages returned for the same input, or run() throws
  // std::logic_error at the end, after pages have reached the sink.
  Assembler(def, grouping, rows, shared, BandMaker::Purpose::Print, pageCount, &sink).run();
}

}  // namespace quorlin::engine
