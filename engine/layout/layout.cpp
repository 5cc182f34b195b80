#include "engine/layout/layout.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <numeric>
#include <tuple>
#include <unordered_map>

#include "engine/layout/paginate.h"
#include "engine/report/format.h"
#include "engine/text/text.h"

namespace quorlin::engine {
namespace {

constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();

using pages::SectionKind;

// A [Page]/[Pages] text evaluated again once the page numbers are known.
struct Deferred {
  std::size_t item;
  const Control* control;
  std::size_t row, begin, end;
  std::size_t recordControl;
};

struct Band {
  SectionKind kind = SectionKind::Detail;
  int level = -1;
  const Section* section = nullptr;
  std::vector<pages::Item> items;  // positions relative to the band's top left
  std::vector<Deferred> deferred;
  int height = 0;
  std::vector<int> breaks;
  pages::BandRecord record;
  std::size_t row = kNoRow;
};

class Layout;

class RowScope : public Scope {
 public:
  RowScope(Layout& layout, std::size_t row, std::size_t begin, std::size_t end, const Section* section,
           int page = 0, int pages = 0)
      : l_(layout), row_(row), begin_(begin), end_(end), section_(section), page_(page), pages_(pages) {}

  Value field(const std::string& name) const override;
  Value page() const override { return page_ > 0 ? Value{static_cast<double>(page_)} : Value{}; }
  Value pages() const override { return pages_ > 0 ? Value{static_cast<double>(pages_)} : Value{}; }
  Value aggregate(Aggregate fn, const Expr* arg) const override;
  double now() const override;
  Value compute(Aggregate fn, const Expr* arg) const;

  std::size_t row() const { return row_; }
  std::size_t begin() const { return begin_; }
  std::size_t end() const { return end_; }

 private:
  Layout& l_;
  std::size_t row_, begin_, end_;
  const Section* section_;
  int page_, pages_;
};

class Layout {
 public:
  Layout(const ReportDefinition& def, const RowSet& rows, const LayoutOptions& options)
      : def_(def), rows_(rows), now_(options.now >= 0 ? options.now : serialNow()) {
    for (std::size_t i = 0; i < rows_.columns.size(); ++i) columns_.emplace(lowerAscii(rows_.columns[i]), i);
    validate();
    prepareControls();
  }

  pages::Pages run() {
    sortAndGroup();
    printBands();
    return assemble();
  }

  // ---- what scopes need ----
  const Value& cell(std::size_t row, std::size_t column) const { return rows_.rows[order_[row]][column]; }
  std::optional<std::size_t> column(const std::string& name) const {
    auto it = columns_.find(lowerAscii(name));
    if (it == columns_.end()) return std::nullopt;
    return it->second;
  }
  double now() const { return now_; }
  using AggregateKey = std::tuple<const Expr*, int, std::size_t, std::size_t>;
  std::map<AggregateKey, Value>& aggregateCache() { return aggregates_; }

 private:
  // Every field an expression names must be a column of the record source
  // or a text box of the same section.
  void validate() {
    auto check = [&](const Expr& e, const Section* section, const std::string& where) {
      std::vector<std::string> names;
      collectFields(e, names);
      for (const auto& n : names) {
        if (column(n)) continue;
        bool control = false;
        if (section)
          for (const auto& c : section->controls) control = control || (c.type == ControlType::TextBox && sameName(c.name, n));
        if (!control)
          throw DefinitionError("Report '" + def_.name + "': " + where + " refers to [" + n +
                                "], which is not a field of its record source '" + def_.recordSource + "'.");
      }
    };
    for (std::size_t g = 0; g < def_.groups.size(); ++g)
      check(*def_.groups[g].expression, nullptr, "grouping level " + std::to_string(g + 1));
    for (const Section* s : allSections(def_))
      for (const auto& c : s->controls)
        if (c.expression)
          check(*c.expression, s, c.name.empty() ? "a text box" : "the control '" + c.name + "'");
  }

  void prepareControls() {
    const int groups = static_cast<int>(def_.groups.size());
    auto mark = [&](const Section& s, int level) {
      for (const auto& c : s.controls) resetLevel_[&c] = level;
    };
    mark(def_.detail, groups - 1);
    for (int g = 0; g < groups; ++g) {
      mark(def_.groups[static_cast<std::size_t>(g)].header, g - 1);
      mark(def_.groups[static_cast<std::size_t>(g)].footer, g - 1);
    }
  }

  // ---- data stage: sort for the grouping levels, find the group breaks ----
  void sortAndGroup() {
    const std::size_t n = rows_.rows.size(), levels = def_.groups.size();
    order_.resize(n);
    std::iota(order_.begin(), order_.end(), 0);
    std::vector<std::vector<Value>> sortValue(levels, std::vector<Value>(n));
    for (std::size_t g = 0; g < levels; ++g)
      for (std::size_t r = 0; r < n; ++r) {
        try {
          sortValue[g][r] = evaluate(*def_.groups[g].expression, RowScope(*this, r, 0, n, nullptr));
        } catch (const ExpressionError&) {
          sortValue[g][r] = Value{};
        }
      }
    std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
      for (std::size_t g = 0; g < levels; ++g) {
        int c = compareValues(sortValue[g][a], sortValue[g][b]);
        if (c != 0) return def_.groups[g].descending ? c > 0 : c < 0;
      }
      return false;
    });
    groupBegin_.assign(levels, std::vector<std::size_t>(n));
    groupEnd_.assign(levels, std::vector<std::size_t>(n));
    starts_.assign(levels, std::vector<bool>(n));
    std::vector<Value> prevKey(levels);
    for (std::size_t p = 0; p < n; ++p) {
      bool outerChanged = p == 0;
      for (std::size_t g = 0; g < levels; ++g) {
        // A level without header and footer only sorts: it starts no group
        // of its own (so no totals, running sums or resets for it).
        const GroupLevel& level = def_.groups[g];
        const bool grouping = level.header.present || level.footer.present;
        Value key = groupKey(level, sortValue[g][order_[p]]);
        bool changed = outerChanged || (grouping && compareValues(key, prevKey[g]) != 0);
        starts_[g][p] = changed;
        prevKey[g] = std::move(key);
        outerChanged = changed;
      }
    }
    for (std::size_t g = 0; g < levels; ++g) {
      std::size_t begin = 0;
      for (std::size_t p = 0; p < n; ++p) {
        if (starts_[g][p]) begin = p;
        groupBegin_[g][p] = begin;
      }
      std::size_t end = n;
      for (std::size_t p = n; p-- > 0;) {
        groupEnd_[g][p] = end;
        if (starts_[g][p]) end = p;
      }
    }
  }

  static Value groupKey(const GroupLevel& level, const Value& v) {
    if (isNull(v)) return v;
    switch (level.groupOn) {
      case GroupOn::EachValue: return v;
      case GroupOn::Prefix: {
        std::string s = toText(v);
        return Value{lowerAscii(s.substr(0, static_cast<std::size_t>(level.groupInterval)))};
      }
      case GroupOn::Interval: {
        auto n = toNumber(v);
        if (!n) return v;
        return Value{std::floor(*n / level.groupInterval) * level.groupInterval};
      }
      default: break;
    }
    auto d = toDate(v);
    if (!d) return v;
    int y, m, day;
    dateFromSerial(d->serial, y, m, day);
    const int interval = level.groupInterval;
    switch (level.groupOn) {
      case GroupOn::Year: return Value{std::floor(static_cast<double>(y) / interval)};
      case GroupOn::Quarter: return Value{std::floor((y * 4.0 + (m - 1) / 3) / interval)};
      case GroupOn::Month: return Value{std::floor((y * 12.0 + m - 1) / interval)};
      case GroupOn::Week: {
        // Weeks start on Sunday; serial 1 (1899-12-31) was a Sunday.
        double sunday = std::floor(d->serial) - std::fmod(std::floor(d->serial) - 1 + 7000000, 7.0);
        return Value{std::floor(sunday / (7.0 * interval))};
      }
      default: return Value{std::floor(std::floor(d->serial) / interval)};
    }
  }

  // ---- band stage ----
  void resetForGroup(std::size_t level) {
    for (auto& [control, sum] : running_)
      if (control->runningSum == RunningSum::OverGroup && static_cast<int>(level) <= resetLevel_[control]) sum = 0;
    lastShown_.clear();
  }

  std::vector<std::size_t> repeatHeadersFor(int throughLevel) const {
    std::vector<std::size_t> out;
    for (int g = 0; g <= throughLevel && g < static_cast<int>(openHeader_.size()); ++g) {
      std::size_t h = openHeader_[static_cast<std::size_t>(g)];
      if (h != kNoRow && def_.groups[static_cast<std::size_t>(g)].header.repeatSection) out.push_back(h);
    }
    return out;
  }

  // Adds a band and its pagination block; returns the block index or kNoRow.
  std::size_t addBand(const Section& s, SectionKind kind, int level, std::size_t row, std::size_t begin,
                   std::size_t end, int repeatThrough) {
    if (!s.present || !s.visible) return kNoRow;
    Band band = makeBand(s, kind, level, RowScope(*this, row, begin, end, &s));
    band.row = row;
    Block block;
    block.height = band.height;
    block.breaks = band.breaks;
    block.keepTogether = s.keepTogether;
    block.newPageBefore = s.forceNewPage == ForceNewPage::Before || s.forceNewPage == ForceNewPage::BeforeAndAfter;
    block.newPageAfter = s.forceNewPage == ForceNewPage::After || s.forceNewPage == ForceNewPage::BeforeAndAfter;
    block.reportHeader = kind == SectionKind::ReportHeader;
    block.repeatHeaders = repeatHeadersFor(repeatThrough);
    bands_.push_back(std::move(band));
    blocks_.push_back(std::move(block));
    return blocks_.size() - 1;
  }

  void printBands() {
    const std::size_t n = rows_.rows.size(), levels = def_.groups.size();
    openHeader_.assign(levels, kNoRow);
    std::vector<std::size_t> firstBlock(levels, kNoRow);
    std::vector<bool> waitingForDetail(levels, false);
    addBand(def_.reportHeader, SectionKind::ReportHeader, -1, n ? 0 : kNoRow, 0, n, -1);
    for (std::size_t p = 0; p < n; ++p) {
      for (std::size_t g = 0; g < levels; ++g) {
        if (!starts_[g][p]) continue;
        resetForGroup(g);
        const GroupLevel& level = def_.groups[g];
        std::size_t b = addBand(level.header, SectionKind::GroupHeader, static_cast<int>(g), p, groupBegin_[g][p],
                             groupEnd_[g][p], static_cast<int>(g) - 1);
        openHeader_[g] = b;
        firstBlock[g] = b;
        waitingForDetail[g] = level.keepTogether != GroupKeep::No;
      }
      std::size_t innerBegin = levels ? groupBegin_[levels - 1][p] : 0;
      std::size_t innerEnd = levels ? groupEnd_[levels - 1][p] : n;
      std::size_t d = addBand(def_.detail, SectionKind::Detail, -1, p, innerBegin, innerEnd, static_cast<int>(levels) - 1);
      for (std::size_t g = 0; g < levels; ++g) {
        if (firstBlock[g] == kNoRow) firstBlock[g] = d;
        // A group's header stays with its first detail.
        if (waitingForDetail[g] && d != kNoRow && firstBlock[g] != kNoRow && firstBlock[g] < d)
          blocks_[firstBlock[g]].keepWithNext = std::max(blocks_[firstBlock[g]].keepWithNext, d - firstBlock[g]);
        waitingForDetail[g] = false;
      }
      for (std::size_t g = levels; g-- > 0;) {
        if (groupEnd_[g][p] != p + 1) continue;
        std::size_t f = addBand(def_.groups[g].footer, SectionKind::GroupFooter, static_cast<int>(g), p,
                             groupBegin_[g][p], groupEnd_[g][p], static_cast<int>(g));
        std::size_t last = f != kNoRow ? f : blocks_.size() - 1;
        if (def_.groups[g].keepTogether == GroupKeep::WholeGroup && firstBlock[g] != kNoRow && !blocks_.empty() &&
            last > firstBlock[g])
          blocks_[firstBlock[g]].keepWithNext = last - firstBlock[g];
        openHeader_[g] = kNoRow;
        firstBlock[g] = kNoRow;
      }
    }
    addBand(def_.reportFooter, SectionKind::ReportFooter, -1, n ? n - 1 : kNoRow, 0, n, -1);
  }

  struct Text {
    std::string text;
    Value value;
    bool error = false;
  };

  Text controlText(const Control& c, const Scope& scope, bool runningSums) {
    Text t;
    if (c.type == ControlType::Label) {
      t.text = c.caption;
      return t;
    }
    if (!c.expression) return t;
    try {
      t.value = evaluate(*c.expression, scope);
    } catch (const ExpressionError&) {
      t.error = true;
      t.text = "#Error";
      return t;
    }
    if (runningSums && c.runningSum != RunningSum::No) {
      double& sum = running_[&c];
      sum += toNumber(t.value).value_or(0);
      t.value = Value{sum};
    }
    t.text = formatValue(t.value, c.format, c.decimalPlaces);
    return t;
  }

  static pages::HAlign alignOf(const Control& c, const Value& v) {
    switch (c.align) {
      case TextAlign::Left: return pages::HAlign::Left;
      case TextAlign::Center: return pages::HAlign::Center;
      case TextAlign::Right: return pages::HAlign::Right;
      case TextAlign::General: break;
    }
    const bool numeric = std::holds_alternative<double>(v) || std::holds_alternative<pages::DateValue>(v);
    return c.type == ControlType::TextBox && numeric ? pages::HAlign::Right : pages::HAlign::Left;
  }

  // Lines of `text` that fit a text box, and the height it takes.
  static void fitText(const Control& c, pages::TextItem& item, int& height) {
    const TextMetrics& m = metricsFor(c.font);
    const double inner = std::max(1, c.width - 2 * kTextPaddingX);
    item.lines = item.text.empty() ? std::vector<std::string>{} : m.wrap(item.text, inner);
    const double lh = m.lineSpacing();
    height = c.height;
    const int natural = static_cast<int>(std::ceil(item.lines.size() * lh + 2 * kTextPaddingY));
    if (c.canGrow && natural > height) height = natural;
    if (c.canShrink && item.text.empty()) height = 0;
    if (!c.canGrow) {
      std::size_t fit = static_cast<std::size_t>(std::max(1.0, std::floor((height - 2 * kTextPaddingY + 1) / lh)));
      if (item.lines.size() > fit) item.lines.resize(fit);
    }
  }

  Band makeBand(const Section& s, SectionKind kind, int level, const RowScope& scope) {
    Band band;
    band.kind = kind;
    band.level = level;
    band.section = &s;
    band.record.section = kind;
    band.record.groupLevel = level;
    const bool pageSection = kind == SectionKind::PageHeader || kind == SectionKind::PageFooter;

    struct Placed {
      const Control* c;
      int top, height;
    };
    std::vector<Placed> placed;
    std::vector<std::pair<int, pages::BandControl>> record;
    for (const auto& c : s.controls) {
      if (!c.visible) continue;
      int height = c.height;
      switch (c.type) {
        case ControlType::Line: {
          pages::LineItem line;
          line.x1 = c.left;
          line.x2 = c.left + c.width;
          line.y1 = c.slantUp ? c.top + c.height : c.top;
          line.y2 = c.slantUp ? c.top : c.top + c.height;
          line.color = c.borderColor.value_or(c.foreColor);
          line.widthTwips = std::max(1, c.borderWidth);
          band.items.emplace_back(line);
          break;
        }
        case ControlType::Rectangle: {
          pages::BoxItem box;
          box.rect = {c.left, c.top, c.width, c.height};
          box.fill = c.backColor;
          box.border = c.borderColor;
          box.borderWidthTwips = c.borderWidth;
          band.items.emplace_back(box);
          break;
        }
        case ControlType::TextBox:
        case ControlType::Label: {
          Text t = controlText(c, scope, !pageSection);
          if (c.hideDuplicates && c.type == ControlType::TextBox) {
            auto it = lastShown_.find(&c);
            bool same = it != lastShown_.end() && it->second == t.text;
            lastShown_[&c] = t.text;
            if (same) t.text.clear();
          }
          pages::TextItem item;
          item.text = t.text;
          item.font = c.font;
          item.color = c.foreColor;
          item.background = c.backColor;
          item.border = c.borderColor;
          item.align = alignOf(c, t.value);
          fitText(c, item, height);
          item.rect = {c.left, c.top, c.width, height};
          pages::BandControl bc;
          bc.name = c.name;
          bc.isLabel = c.type == ControlType::Label;
          bc.value = t.value;
          bc.formatted = t.text;
          bc.numberFormat = c.format;
          bc.left = c.left;
          bc.width = c.width;
          if (c.expression && usesPageNumbers(*c.expression) && !pageSection)
            band.deferred.push_back({band.items.size(), &c, 0, 0, 0, record.size()});
          record.emplace_back(c.left, std::move(bc));
          band.items.emplace_back(std::move(item));
          break;
        }
      }
      placed.push_back({&c, c.top, height});
    }
    // Scope facts for deferred texts.
    for (auto& d : band.deferred) {
      d.row = scope.row();
      d.begin = scope.begin();
      d.end = scope.end();
    }

    // Grown text pushes down what lies below it; shrunk text lets it rise
    // when the section may shrink.
    std::vector<int> order(placed.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return placed[a].top < placed[b].top; });
    std::vector<int> newTop(placed.size());
    bool changed = false;
    int designBottom = 0, newBottom = 0;
    for (std::size_t oi = 0; oi < order.size(); ++oi) {
      const Placed& p = placed[static_cast<std::size_t>(order[oi])];
      int top = p.top;
      bool any = false;
      int best = 0;
      for (std::size_t oj = 0; oj < oi; ++oj) {
        const Placed& g = placed[static_cast<std::size_t>(order[oj])];
        int gDesignBottom = g.top + g.c->height;
        if (gDesignBottom > p.top) continue;
        int cand = newTop[static_cast<std::size_t>(order[oj])] + g.height + (p.top - gDesignBottom);
        best = any ? std::max(best, cand) : cand;
        any = true;
      }
      if (any) top = s.canShrink ? best : std::max(p.top, best);
      newTop[static_cast<std::size_t>(order[oi])] = top;
      if (top != p.top || p.height != p.c->height) changed = true;
      designBottom = std::max(designBottom, p.top + p.c->height);
      newBottom = std::max(newBottom, top + p.height);
    }
    band.height = s.height;
    if (changed) {
      int h = newBottom + std::max(0, s.height - designBottom);
      band.height = s.canShrink ? h : std::max(s.height, h);
      if (!s.canGrow && !s.canShrink) band.height = std::max(s.height, h);
    }
    for (std::size_t i = 0; i < placed.size(); ++i) {
      int dy = newTop[i] - placed[i].top;
      if (dy == 0) continue;
      std::visit([&](auto& item) {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, pages::LineItem>) {
          item.y1 += dy;
          item.y2 += dy;
        } else {
          item.rect.y += dy;
        }
      }, band.items[i]);
    }
    band.breaks = breaksOf(band);
    std::vector<std::size_t> byLeft(record.size());
    std::iota(byLeft.begin(), byLeft.end(), 0);
    std::stable_sort(byLeft.begin(), byLeft.end(),
                     [&](std::size_t a, std::size_t b) { return record[a].first < record[b].first; });
    std::vector<std::size_t> position(record.size());
    for (std::size_t k = 0; k < byLeft.size(); ++k) {
      position[byLeft[k]] = k;
      band.record.controls.push_back(std::move(record[byLeft[k]].second));
    }
    for (auto& d : band.deferred) d.recordControl = position[d.recordControl];
    return band;
  }

  // Offsets where a band may be cut: between the lines of its multi-line
  // texts and in gaps, wherever nothing else would be cut through.
  static std::vector<int> breaksOf(const Band& band) {
    std::vector<int> candidates;
    struct Span {
      int top, bottom;
      bool splittable;
    };
    std::vector<Span> spans;
    for (const auto& it : band.items) {
      if (auto* t = std::get_if<pages::TextItem>(&it)) {
        bool multi = t->lines.size() > 1;
        spans.push_back({t->rect.y, t->rect.y + t->rect.height, multi});
        candidates.push_back(t->rect.y);
        if (multi) {
          const double lh = metricsFor(t->font).lineSpacing();
          for (std::size_t k = 1; k < t->lines.size(); ++k)
            candidates.push_back(t->rect.y + kTextPaddingY + static_cast<int>(std::ceil(k * lh)));
        }
      } else if (auto* b = std::get_if<pages::BoxItem>(&it)) {
        spans.push_back({b->rect.y, b->rect.y + b->rect.height, false});
        candidates.push_back(b->rect.y);
      } else if (auto* l = std::get_if<pages::LineItem>(&it)) {
        spans.push_back({std::min(l->y1, l->y2), std::max(l->y1, l->y2), false});
        candidates.push_back(std::min(l->y1, l->y2));
      }
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::vector<int> out;
    for (int c : candidates) {
      if (c <= 0 || c >= band.height) continue;
      bool ok = std::all_of(spans.begin(), spans.end(),
                            [&](const Span& s) { return s.splittable || !(s.top < c && c < s.bottom); });
      if (ok) out.push_back(c);
    }
    return out;
  }

  // ---- assembly: pages with their headers, footers and page numbers ----
  void refreshDeferred(Band& band, int page, int pageCount) {
    for (const auto& d : band.deferred) {
      RowScope scope(*this, d.row, d.begin, d.end, band.section, page, pageCount);
      Text t = controlText(*d.control, scope, false);
      auto& item = std::get<pages::TextItem>(band.items[d.item]);
      item.text = t.text;
      int height = item.rect.height;
      Control fixed = *d.control;
      fixed.height = item.rect.height;
      fixed.canGrow = false;
      fitText(fixed, item, height);
      if (d.recordControl < band.record.controls.size()) {
        band.record.controls[d.recordControl].formatted = t.text;
        band.record.controls[d.recordControl].value = t.value;
      }
    }
  }

  // Copies the part [from, to) of a band onto a page at body offset y.
  // `consume`: the band is placed whole and never again, so its items move.
  void slice(Band& band, int from, int to, int x0, int y0, pages::Page& page, bool consume = false) {
    const int dy = y0 - from;
    if (band.section && band.section->backColor) {
      pages::BoxItem bg;
      bg.rect = {x0, y0, def_.paperWidth - def_.marginLeft - def_.marginRight, to - from};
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
          int lineTop = top + kTextPaddingY + static_cast<int>(std::ceil(k * lh));
          int lineBottom = top + kTextPaddingY + static_cast<int>(std::ceil((k + 1) * lh));
          if (lineBottom <= from || (lineBottom > to && to != band.height)) continue;
          if (firstTop < 0) firstTop = lineTop;
          part.lines.push_back(t->lines[k]);
        }
        if (part.lines.empty()) continue;
        const int partTop = std::max(from, firstTop - kTextPaddingY);
        const int partBottom = std::min(to, partTop + kTextPaddingY + static_cast<int>(std::ceil(part.lines.size() * lh)));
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
      }
    }
  }

  pages::Pages assemble() {
    const std::size_t n = rows_.rows.size();
    // Page header and footer heights come from the first page's instance.
    auto pageBand = [&](const Section& s, SectionKind kind, std::size_t row, int page, int count) {
      Band b = makeBand(s, kind, -1, RowScope(*this, row, 0, n, &s, page, count));
      b.row = row;
      return b;
    };
    const bool hasHeader = def_.pageHeader.present && def_.pageHeader.visible;
    const bool hasFooter = def_.pageFooter.present && def_.pageFooter.visible;
    const int headerHeight = hasHeader ? pageBand(def_.pageHeader, SectionKind::PageHeader, n ? 0 : kNoRow, 1, 1).height : 0;
    const int footerHeight = hasFooter ? pageBand(def_.pageFooter, SectionKind::PageFooter, n ? 0 : kNoRow, 1, 1).height : 0;

    PageFrame frame;
    frame.bodyHeight = std::max(1, def_.paperHeight - def_.marginTop - def_.marginBottom - footerHeight);
    frame.pageHeaderHeight = headerHeight;
    frame.pageHeaderWithReportHeader = def_.pageHeaderWithReportHeader;
    Pagination pagination = paginate(blocks_, frame);

    pages::Pages out;
    out.reportName = def_.name;
    out.caption = def_.caption;
    out.marginLeft = def_.marginLeft;
    out.marginTop = def_.marginTop;
    out.marginRight = def_.marginRight;
    out.marginBottom = def_.marginBottom;
    const int count = static_cast<int>(pagination.pages.size());
    out.pages.resize(pagination.pages.size());
    for (auto& p : out.pages) {
      p.widthTwips = def_.paperWidth;
      p.heightTwips = def_.paperHeight;
    }
    // The first and last row shown on each page, for the page sections.
    std::vector<std::size_t> firstRow(pagination.pages.size(), kNoRow), lastRow(pagination.pages.size(), kNoRow);
    for (const auto& pl : pagination.placements) {
      std::size_t r = bands_[pl.block].row;
      if (r == kNoRow) continue;
      auto pi = static_cast<std::size_t>(pl.page);
      if (firstRow[pi] == kNoRow) firstRow[pi] = r;
      lastRow[pi] = r;
    }
    std::size_t next = 0;
    for (int pi = 0; pi < count; ++pi) {
      const auto& pageSlots = pagination.pages[static_cast<std::size_t>(pi)];
      pages::Page& page = out.pages[static_cast<std::size_t>(pi)];
      std::size_t row = firstRow[static_cast<std::size_t>(pi)];
      if (row == kNoRow) row = n ? (pi == 0 ? 0 : n - 1) : kNoRow;
      auto placeBody = [&](std::size_t upTo) {
        for (; next < pagination.placements.size() && pagination.placements[next].page == pi && next < upTo; ++next) {
          const auto& pl = pagination.placements[next];
          Band& band = bands_[pl.block];
          if (!band.deferred.empty()) refreshDeferred(band, pi + 1, count);
          const bool repeatable = band.kind == SectionKind::GroupHeader && band.section->repeatSection;
          const bool whole = pl.from == 0 && pl.to == band.height && !pl.repeated && !repeatable;
          slice(band, pl.from, pl.to, def_.marginLeft, def_.marginTop + pl.y, page, whole);
          if (pl.from == 0 && !pl.repeated) {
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
        Band header = pageBand(def_.pageHeader, SectionKind::PageHeader, row, pi + 1, count);
        slice(header, 0, headerHeight, def_.marginLeft, def_.marginTop + pageSlots.pageHeaderY, page);
        header.record.page = pi;
        out.bands.push_back(std::move(header.record));
      }
      placeBody(pagination.placements.size());
      bool footerHere = hasFooter && (def_.pageFooterWithReportHeader || !pageSlots.hasReportHeader);
      if (footerHere) {
        std::size_t frow = lastRow[static_cast<std::size_t>(pi)];
        if (frow == kNoRow) frow = row;
        Band footer = pageBand(def_.pageFooter, SectionKind::PageFooter, frow, pi + 1, count);
        slice(footer, 0, footerHeight, def_.marginLeft, def_.marginTop + frame.bodyHeight, page);
        footer.record.page = pi;
        out.bands.push_back(std::move(footer.record));
      }
    }
    return out;
  }

  const ReportDefinition& def_;
  const RowSet& rows_;
  double now_;
  std::unordered_map<std::string, std::size_t> columns_;
  std::vector<std::size_t> order_;
  std::vector<std::vector<std::size_t>> groupBegin_, groupEnd_;
  std::vector<std::vector<bool>> starts_;
  std::map<AggregateKey, Value> aggregates_;
  std::map<const Control*, double> running_;
  std::map<const Control*, int> resetLevel_;
  std::map<const Control*, std::string> lastShown_;
  std::vector<std::size_t> openHeader_;
  std::vector<Band> bands_;
  std::vector<Block> blocks_;
};

Value RowScope::field(const std::string& name) const {
  if (auto c = l_.column(name)) return row_ == kNoRow ? Value{} : l_.cell(row_, *c);
  if (section_) {
    // Another text box of the same band, by name.
    static int depth = 0;
    for (const auto& c : section_->controls) {
      if (c.type != ControlType::TextBox || !sameName(c.name, name) || !c.expression) continue;
      if (depth > 20) throw ExpressionError("The control '" + name + "' refers to itself.");
      ++depth;
      try {
        Value v = evaluate(*c.expression, *this);
        --depth;
        return v;
      } catch (...) {
        --depth;
        throw;
      }
    }
  }
  throw ExpressionError("Unknown name [" + name + "].");
}

Value RowScope::aggregate(Aggregate fn, const Expr* arg) const {
  // A group's total is asked for by its header, its footer and maybe every
  // detail row: compute it once per range.
  auto& cache = l_.aggregateCache();
  const auto key = std::make_tuple(arg, static_cast<int>(fn), begin_, end_);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  Value result = compute(fn, arg);
  cache.emplace(key, result);
  return result;
}

Value RowScope::compute(Aggregate fn, const Expr* arg) const {
  double sum = 0, count = 0;
  Value best;
  Value first, last;
  bool any = false;
  for (std::size_t r = begin_; r < end_; ++r) {
    if (!arg) {
      ++count;
      continue;
    }
    Value v = evaluate(*arg, RowScope(l_, r, begin_, end_, section_, page_, pages_));
    if (isNull(v)) continue;
    if (!any) first = v;
    last = v;
    ++count;
    if (fn == Aggregate::Sum || fn == Aggregate::Avg) {
      auto n = toNumber(v);
      if (!n) throw ExpressionError("Type mismatch in an aggregate.");
      sum += *n;
    }
    if ((fn == Aggregate::Min && (!any || compareValues(v, best) < 0)) ||
        (fn == Aggregate::Max && (!any || compareValues(v, best) > 0)))
      best = v;
    any = true;
  }
  switch (fn) {
    case Aggregate::Count: return Value{count};
    case Aggregate::Sum: return any ? Value{sum} : Value{};
    case Aggregate::Avg: return any ? Value{sum / count} : Value{};
    case Aggregate::Min:
    case Aggregate::Max: return best;
    case Aggregate::First: return first;
    case Aggregate::Last: return last;
  }
  return Value{};
}

double RowScope::now() const { return l_.now(); }

}  // namespace

double serialNow() {
  using namespace std::chrono;
  const auto t = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  return serialFromDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) +
         (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) / 86400.0;
}

pages::Pages layoutReport(const ReportDefinition& def, const RowSet& rows, const LayoutOptions& options) {
  return Layout(def, rows, options).run();
}

}  // namespace quorlin::engine
