#include "engine/layout/bands.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numeric>
#include <string>
#include <tuple>
#include <variant>

#include "engine/report/format.h"
#include "engine/report/hyperlink.h"
#include "engine/text/text.h"
#include "engine/limits/limits.h"
#include "engine/pages/column_labels.h"

namespace quorlin::engine {

// A path without points gives 0 to 0, which says nothing of where it lies, so breaksOf leaves such
// paths out.
std::pair<int, int> pathSpan(const pages::PathItem& p) {
  int top = p.points.empty() ? 0 : p.points[0].y, bottom = top;
  for (const pages::Point& pt : p.points) {
    top = std::min(top, pt.y);
    bottom = std::max(bottom, pt.y);
  }
  return {top, bottom};
}

void moveItem(pages::Item& item, int dx, int dy) {
  std::visit([&](auto& it) {
    using T = std::decay_t<decltype(it)>;
    if constexpr (std::is_same_v<T, pages::LineItem>) {
      it.x1 += dx;
      it.x2 += dx;
      it.y1 += dy;
      it.y2 += dy;
    } else if constexpr (std::is_same_v<T, pages::ImageItem>) {
      it.rect.x += dx;
      it.rect.y += dy;
      it.drawn.x += dx;
      it.drawn.y += dy;
    } else if constexpr (std::is_same_v<T, pages::PathItem>) {
      for (pages::Point& pt : it.points) {
        pt.x += dx;
        pt.y += dy;
      }
    } else {
      it.rect.x += dx;
      it.rect.y += dy;
    }
  }, item);
}

namespace {

const char* chartName(ChartType t) {
  switch (t) {
    case ChartType::Column: return "Column";
    case ChartType::Bar: return "Bar";
    case ChartType::Line: return "Line";
    case ChartType::Pie: return "Pie";
  }
  return "";
}

using pages::SectionKind;

// An alignment set on the control wins. General puts numbers and dates of text boxes to the right
// and all else to the left, labels included.
pages::HAlign alignOf(const Control& c, const Value& v) {
  switch (c.align) {
    case TextAlign::Left: return pages::HAlign::Left;
    case TextAlign::Center: return pages::HAlign::Center;
    case TextAlign::Right: return pages::HAlign::Right;
    case TextAlign::General: break;
  }
  const bool numeric = std::holds_alternative<double>(v) || std::holds_alternative<pages::DateValue>(v);
  return c.type == ControlType::TextBox && numeric ? pages::HAlign::Right : pages::HAlign::Left;
}

// Numbers and dates are shown whole or not at all: wrapped, their first
// line would read as another figure ($12,286,367.3), so one too wide for its
// box fills it with "#" instead, as a spreadsheet cell does. Texts wrap.
bool isFigure(const Value& v) {
  return std::holds_alternative<double>(v) || std::holds_alternative<pages::DateValue>(v);
}

// As many "#" as the width holds; one at least, so the box never looks empty.
std::string hashFill(const TextMetrics& m, double width) {
  // The division only estimates the count from one "#"; the loop below measures the whole run and
  // trims it. With a width of 50 and a "#" of 12, floor(4.17) gives 4.
  std::string fill(static_cast<std::size_t>(std::max(1.0, std::floor(width / m.width("#")))), '#');
  while (fill.size() > 1 && m.width(fill) > width) fill.pop_back();
  return fill;
}

// Lines of `text` that fit a text box in the item's font, and the height it takes.
void fitText(const Control& c, pages::TextItem& item, bool figure, int& height) {
  const TextMetrics& m = metricsFor(item.font);
  const double inner = std::max(1, c.width - 2 * kTextPaddingX);
  if (!item.text.empty()) {
    const bool fits = m.width(item.text) <= inner;
    if (figure && !fits) item.text = hashFill(m, inner);
    // What wrap gives such a text, without measuring it again.
    if (fits && isOneAsciiLine(item.text)) item.lines = {item.text};
    else item.lines = m.wrap(item.text, inner);
  } else {
    item.lines.clear();
  }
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

// Whether a text's box neither grows nor holds more than one line, so that
// its lines cannot change its band's height or breaks.
bool holdsOneFixedLine(const Control& c, const pages::Font& font) {
  if (c.canGrow) return false;
  // The same sum as in fitText, and the two must agree: make skips the wrapping on this answer
  // when it measures, and a difference would break pages differently when they are printed.
  return std::floor((c.height - 2 * kTextPaddingY + 1) / metricsFor(font).lineSpacing()) <= 1;
}

// Offsets where a band may be cut: between the lines of its multi-line
// texts and in gaps, wherever nothing else would be cut through.
std::vector<int> breaksOf(const Band& band) {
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
          candidates.push_back(t->rect.y + lineOffset(lh, k));
      }
    } else if (auto* b = std::get_if<pages::BoxItem>(&it)) {
      spans.push_back({b->rect.y, b->rect.y + b->rect.height, false});
      candidates.push_back(b->rect.y);
    } else if (auto* p = std::get_if<pages::ImageItem>(&it)) {
      spans.push_back({p->rect.y, p->rect.y + p->rect.height, false});
      candidates.push_back(p->rect.y);
    } else if (auto* l = std::get_if<pages::LineItem>(&it)) {
      spans.push_back({std::min(l->y1, l->y2), std::max(l->y1, l->y2), false});
      candidates.push_back(std::min(l->y1, l->y2));
    } else if (auto* p = std::get_if<pages::PathItem>(&it); p && !p->points.empty()) {
      const auto [low, high] = pathSpan(*p);
      spans.push_back({low, high, false});
      candidates.push_back(low);
    }
  }
  for (const auto& [top, bottom] : band.keep) spans.push_back({top, bottom, false});
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  // The spans no cut may enter, merged into disjoint open intervals, so
  // that a band of many items (a long subreport) is not checked item by
  // item at every candidate.
  std::vector<std::pair<int, int>> blocked;
  for (const Span& sp : spans)
    if (!sp.splittable && sp.top < sp.bottom) blocked.emplace_back(sp.top, sp.bottom);
  std::sort(blocked.begin(), blocked.end());
  std::vector<std::pair<int, int>> merged;
  for (const auto& b : blocked) {
    if (!merged.empty() && b.first < merged.back().second) merged.back().second = std::max(merged.back().second, b.second);
    else merged.push_back(b);
  }
  std::vector<int> out;
  for (int c : candidates) {
    if (c <= 0 || c >= band.height) continue;
    // The last interval that opens before c is the only one c can be inside.
    auto it = std::lower_bound(merged.begin(), merged.end(), c,
                               [](const std::pair<int, int>& b, int v) { return b.first < v; });
    if (it != merged.begin() && c < std::prev(it)->second) continue;
    out.push_back(c);
  }
  return out;
}

// Whether `e` holds on this row; a condition that fails to evaluate does not.
bool holds(const Expr& e, const Scope& scope) {
  try {
    return toBool(evaluate(e, scope));
  } catch (const ExpressionError&) {
    return false;
  }
}

// Whether a control with "visible": "=..." shows on this row. One whose
// expression fails is shown, so its fault is seen.
bool shownHere(const Control& c, const Scope& scope) {
  if (!c.visibleWhen) return true;
  try {
    return toBool(evaluate(*c.visibleWhen, scope));
  } catch (const ExpressionError&) {
    return true;
  }
}

// The text box's font and colours on this row: its own, with the settings of
// the first of its conditions that holds.
void styleText(const Control& c, const Scope& scope, pages::TextItem& item) {
  // Everything is set from the control first, so restyling an item in refresh drops what an
  // earlier condition gave it.
  item.font = c.font;
  item.color = c.foreColor;
  item.background = c.backColor;
  for (const Condition& k : c.conditions) {
    if (!holds(*k.expression, scope)) continue;
    if (k.foreColor) item.color = *k.foreColor;
    if (k.backColor) item.background = *k.backColor;
    if (k.font) item.font = *k.font;
    // The first condition that holds ends the search even if it sets only one property; later ones
    // do not fill in the rest.
    return;
  }
}

// Whether a text's band is the same whatever it shows: its box neither
// grows nor shrinks, no condition changes its font, and it holds one line,
// so that its lines cannot change its band's height or breaks (a band
// breaks at a text's top whether it shows one line or none).
bool textCannotMove(const Control& c) {
  if (c.canGrow || c.canShrink) return false;
  if (std::any_of(c.conditions.begin(), c.conditions.end(), [](const Condition& k) { return k.font.has_value(); }))
    return false;
  return holdsOneFixedLine(c, c.font);
}

// Whether a section measures the same on every row: each control shows
// on every row and keeps its box (charts, barcodes and subreports are left
// out, their items being their rows').
bool sameEveryRow(const Section& s) {
  return std::all_of(s.controls.begin(), s.controls.end(), [](const Control& c) {
    if (!c.visible) return true;
    if (c.visibleWhen) return false;
    switch (c.type) {
      case ControlType::Line:
      case ControlType::Rectangle:
      case ControlType::Image: return true;
      case ControlType::TextBox:
      case ControlType::Label: return textCannotMove(c);
      default: return false;
    }
  });
}

// A text whose colour or font hangs on the page number must wait for it just as one that prints
// the number.
bool conditionsUsePageNumbers(const Control& c) {
  return std::any_of(c.conditions.begin(), c.conditions.end(),
                     [](const Condition& k) { return usesPageNumbers(*k.expression); });
}

}  // namespace

int lineOffset(double lineSpacing, std::size_t k) {
  // The product is rounded, not each line, so errors do not add up: at a spacing of 230.4 the
  // third line starts ceil(691.2) = 692 below the padding, not 3 * 231 = 693.
  return kTextPaddingY + static_cast<int>(std::ceil(k * lineSpacing));
}

namespace {

// The band record of a control as designed; what it showed is added by the
// caller.
pages::BandControl designedControl(const Control& c) {
  pages::BandControl bc;
  bc.name = c.name;
  bc.isLabel = c.type == ControlType::Label;
  bc.numberFormat = c.format;
  bc.decimalPlaces = c.decimalPlaces;
  bc.left = c.left;
  bc.width = c.width;
  bc.top = c.top;
  bc.height = c.height;
  return bc;
}

}  // namespace

std::vector<pages::BandControl> designedControls(const Section& section) {
  std::vector<pages::BandControl> out;
  if (!section.present || !section.visible) return out;
  for (const Control& c : section.controls) {
    if (!c.visible) continue;
    if (c.type != ControlType::TextBox && c.type != ControlType::Label && c.type != ControlType::Barcode) continue;
    pages::BandControl bc = designedControl(c);
    if (bc.isLabel) bc.formatted = c.caption;
    out.push_back(std::move(bc));
  }
  return out;
}

BandMaker::BandMaker(const ReportDefinition& def, ReportRows& rows, LayoutShared& shared, Purpose purpose)
    : def_(def), rows_(rows), shared_(shared), purpose_(purpose) {
  const int groups = static_cast<int>(def_.groups.size());
  auto mark = [&](const Section& s, int level) {
    for (const auto& c : s.controls) resetLevel_[&c] = level;
  };
  mark(def_.detail, groups - 1);
  for (int g = 0; g < groups; ++g) {
    mark(def_.groups[static_cast<std::size_t>(g)].header, g - 1);
    mark(def_.groups[static_cast<std::size_t>(g)].footer, g - 1);
  }
  if (purpose_ != Purpose::Print) return;
  const auto columns = pages::columnsOf(designedControls(def_.detail));
  auto findHeadings = [&](const Section& s) {
    const auto designed = designedControls(s);
    const auto headed = pages::labelsOverColumns(designed, columns);
    for (std::size_t j = 0; j < designed.size(); ++j) {
      if (headed[j] == columns.size()) continue;
      for (const Control& c : s.controls)
        if (c.name == designed[j].name) columnLabels_.insert(&c);
    }
  };
  findHeadings(def_.pageHeader);
  for (const GroupLevel& g : def_.groups) findHeadings(g.header);
}

void BandMaker::markControl(Band& band, const Control& c, std::size_t firstItem, const std::string& figure) {
  if (purpose_ != Purpose::Print || band.items.size() == firstItem) return;
  if (c.type == ControlType::Label && columnLabels_.count(&c) &&
      (band.kind == SectionKind::PageHeader || band.kind == SectionKind::GroupHeader)) {
    pages::Mark mark;
    mark.element = ++shared_.elements;
    mark.role = pages::Role::HeaderCell;
    band.marks.push_back({firstItem, band.items.size() - firstItem, std::move(mark)});
    return;
  }
  if (band.kind == SectionKind::PageHeader || band.kind == SectionKind::PageFooter) return;  // furniture
  pages::Mark mark;
  mark.element = ++shared_.elements;
  switch (c.type) {
    case ControlType::TextBox:
    case ControlType::Label:
      if (band.kind == SectionKind::ReportHeader || band.kind == SectionKind::GroupHeader) {
        mark.role = pages::Role::Heading;
        mark.level = band.kind == SectionKind::ReportHeader ? 1 : std::min(6, band.level + 2);
      } else if (band.kind == SectionKind::Detail) {
        mark.role = pages::Role::Cell;
        mark.row = markedRow_;
      }
      break;
    case ControlType::Image:
    case ControlType::Chart:
    case ControlType::Barcode:
      mark.role = pages::Role::Figure;
      mark.alt = c.altText.empty() ? figure : c.altText;
      if (mark.alt.empty()) mark.alt = c.name;
      break;
    default:
      return;  // rules, boxes and subreports (whose own bands are not marked) are furniture
  }
  band.marks.push_back({firstItem, band.items.size() - firstItem, std::move(mark)});
}

void BandMaker::startGroup(std::size_t level) {
  // A starting group resets the sums kept at its own level or deeper. With two groups, a new inner
  // group clears the detail's sums (1 <= 1) but not those in the inner header or footer (1 > 0),
  // which add up across the outer group. Clearing the last shown texts makes the first row of a
  // group print its value even if it repeats the row before.
  for (auto& [control, sum] : running_)
    if (control->runningSum == RunningSum::OverGroup && static_cast<int>(level) <= resetLevel_[control]) sum = 0;
  lastShown_.clear();
}

// Evaluates and formats a control's value. With `runningSums` it also changes state, adding the
// value to the control's total, so it must be passed as true only once per row. A failed
// expression returns before the sum and leaves the total alone.
BandMaker::Text BandMaker::controlText(const Control& c, const Scope& scope, bool runningSums) {
  Text t;
  if (c.type == ControlType::Label) {
    t.text = c.caption;
    return t;
  }
  if (!c.expression) return t;
  try {
    t.value = evaluate(*c.expression, scope);
  } catch (const ExpressionError&) {
    t.text = "#Error";
    t.failed = true;
    return t;
  }
  if (runningSums && c.runningSum != RunningSum::No) {
    double& sum = running_[&c];
    // A value that is no number adds 0, so the row still shows the total so far.
    sum += toNumber(t.value).value_or(0);
    t.value = Value{sum};
  }
  // A BLOB shown as text is its stand-in text, in the band record too.
  if (std::holds_alternative<pages::Bytes>(t.value)) t.value = Value{toText(t.value)};
  t.text = formatValue(t.value, c.format, c.decimalPlaces);
  return t;
}

std::shared_ptr<const pages::Picture> BandMaker::controlPicture(const Control& c, const Scope& scope) {
  if (c.picture || !c.expression) return c.picture;
  const std::string value = "Report '" + def_.name + "', image '" + c.name + "': the value of \"" + c.controlSource + "\" ";
  std::string why;
  try {
    const Value v = evaluate(*c.expression, scope);
    if (isNull(v)) return nullptr;
    if (const auto* bytes = std::get_if<pages::Bytes>(&v)) {
      if (auto it = fieldPictures_.find(*bytes->data); it != fieldPictures_.end()) return it->second;
      auto picture = pictures::decodePicture(*bytes->data);
      fieldPictures_.emplace(std::string_view(picture->bytes), picture);
      return picture;
    }
    why = "is not a picture's bytes";
  } catch (const ExpressionError& e) {
    why = "cannot be worked out (" + std::string(e.what()) + ")";
  } catch (const pictures::PictureTooLarge& e) {
    // A bound of the request, as the row read's refusal of a field too
    // large to be read (picture_fields.h): the request fails.
    throw pictures::PictureTooLarge(value + e.what() + ".");
  } catch (const pictures::PictureError& e) {
    why = e.what();
  }
  if (shared_.badPictureTold.insert(&c).second)
    warn(value + why + "; the image prints empty wherever it is so.");
  return nullptr;
}

// A link expression replaces the fixed link entirely: if it fails, is null or comes out empty, the
// row has no link. Only a text that linkTarget turns down is reported.
std::string BandMaker::linkOf(const Control& c, const Scope& scope) {
  if (!c.hyperlinkExpression) return c.hyperlink;
  Value v;
  try {
    v = evaluate(*c.hyperlinkExpression, scope);
  } catch (const ExpressionError&) {
    return {};
  }
  if (std::holds_alternative<std::monostate>(v)) return {};  // no address for this row
  const std::string text = formatValue(v, "", -1);
  if (text.empty()) return {};
  if (auto target = linkTarget(text)) return *target;
  shared_.links.refused(c.name, text);
  return {};
}

namespace {

// An outline entry's title is one line.
std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return text;
}

}  // namespace

Band BandMaker::make(const Section& s, SectionKind kind, int level, std::size_t row, std::size_t begin,
                     std::size_t end, int page, int pages) {
  const RowScope scope(rows_, row, begin, end, &s, page, pages);
  Band band;
  band.row = row;
  band.kind = kind;
  if (kind == SectionKind::Detail && purpose_ == Purpose::Print) ++markedRow_;
  band.level = level;
  band.section = &s;
  band.record.section = kind;
  band.record.groupLevel = level;
  Measured& memo = measured_[&s];
  if (!memo.checked) {
    memo.checked = true;
    memo.sameEveryRow = sameEveryRow(s);
  }
  const bool known = memo.sameEveryRow && memo.measured;
  if (known && purpose_ == Purpose::Measure) {
    // Measured items are boxes alike on every row; a subreport places them
    // in its band, whose breaks they make.
    band.items = memo.items;
    band.height = memo.height;
    band.breaks = memo.breaks;
    return band;
  }
  const bool pageSection = kind == SectionKind::PageHeader || kind == SectionKind::PageFooter;

  struct Placed {
    const Control* c;
    int top, height;
    std::size_t firstItem, items;  // the control's items in band.items
    std::size_t firstKeep = 0, keeps = 0;  // its spans in band.keep
  };
  std::vector<Placed> placed;
  // The band record's controls in the section's order, and their lefts.
  std::vector<pages::BandControl>& record = band.record.controls;
  std::vector<int> recordLeft;
  placed.reserve(s.controls.size());
  record.reserve(s.controls.size());
  recordLeft.reserve(s.controls.size());
  band.items.reserve(s.controls.size());
  // Subreports print first, so that any text box of the band may show
  // their totals whatever their order.
  std::map<const Control*, SubreportPrint> printed;
  for (const auto& c : s.controls) {
    if (c.type != ControlType::Subreport) continue;
    if (!c.visible || !shownHere(c, scope)) {
      rows_.subreportTotals().erase(lowerAscii(c.name));  // not printed for this row: its totals are Null
      continue;
    }
    SubreportPrint print = shared_.subreports.print(c, scope, rows_.now(), rows_.requestValues(),
                                                    purpose_ == Purpose::Measure);
    auto& totals = rows_.subreportTotals()[lowerAscii(c.name)];
    totals = std::move(print.totals);
    printed.emplace(&c, std::move(print));
  }
  for (const auto& c : s.controls) {
    if (!c.visible) continue;
    if (!shownHere(c, scope)) {
      // Hidden on this row only: the workbook keeps the control's column.
      if (c.type == ControlType::TextBox || c.type == ControlType::Label) {
        record.push_back(designedControl(c));
        recordLeft.push_back(c.left);
      }
      continue;
    }
    int height = c.height;
    const std::size_t firstItem = band.items.size();
    std::string figure;  // what a figure shows, when the design does not say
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
      case ControlType::Image: {
        if (purpose_ == Purpose::Measure) {  // a picture's box breaks a band as the picture does
          band.items.emplace_back(pages::BoxItem{{c.left, c.top, c.width, c.height}, std::nullopt, std::nullopt, 0});
          break;
        }
        // Pictures stay out of the band record: the workbooks show values.
        // The box's fill goes under the picture and its border over it, as
        // on every other control.
        const pages::Rect rect{c.left, c.top, c.width, c.height};
        auto picture = controlPicture(c, scope);
        if (c.backColor || !picture) band.items.emplace_back(pages::BoxItem{rect, c.backColor, std::nullopt, 0});
        figure = "Picture " + c.name;
        if (picture) {
          pages::ImageItem image;
          image.rect = rect;
          image.drawn = pictures::placePicture(image.rect, c.sizeMode, *picture);
          image.picture = std::move(picture);
          band.items.emplace_back(std::move(image));
        }
        if (c.borderColor) band.items.emplace_back(pages::BoxItem{rect, std::nullopt, c.borderColor, c.borderWidth});
        break;
      }
      case ControlType::TextBox:
      case ControlType::Label: {
        if (purpose_ == Purpose::Measure && textCannotMove(c)) {
          // Its box is all pagination sees of it: no need to work out its text.
          pages::TextItem item;
          item.rect = {c.left, c.top, c.width, c.height};
          band.items.emplace_back(std::move(item));
          break;
        }
        Text t = controlText(c, scope, !pageSection);
        if (c.hideDuplicates && c.type == ControlType::TextBox) {
          auto it = lastShown_.find(&c);
          bool same = it != lastShown_.end() && it->second == t.text;
          lastShown_[&c] = t.text;
          if (same) t.text.clear();
        }
        pages::TextItem item;
        item.text = t.text;
        styleText(c, scope, item);
        item.border = c.borderColor;
        item.borderWidthTwips = std::max(1, c.borderWidth);
        item.align = alignOf(c, t.value);
        if (purpose_ == Purpose::Measure && holdsOneFixedLine(c, item.font)) {
          // What fitText would give for the band's height and breaks.
          if (!item.text.empty()) item.lines = {item.text};
          if (c.canShrink && item.text.empty()) height = 0;
        } else {
          fitText(c, item, isFigure(t.value), height);
        }
        item.rect = {c.left, c.top, c.width, height};
        if (purpose_ == Purpose::Measure) {
          band.items.emplace_back(std::move(item));
          break;
        }
        shared_.glyphs.check(c.name, item.font, item.text);
        item.hyperlink = linkOf(c, scope);
        pages::BandControl bc = designedControl(c);
        bc.value = std::move(t.value);
        bc.formatted = std::move(t.text);
        bc.hyperlink = item.hyperlink;
        if (((c.expression && usesPageNumbers(*c.expression)) || conditionsUsePageNumbers(c)) && !pageSection)
          band.deferred.push_back({band.items.size(), &c, 0, 0, 0, record.size()});
        record.push_back(std::move(bc));
        recordLeft.push_back(c.left);
        band.items.emplace_back(std::move(item));
        break;
      }
      case ControlType::Barcode: {
        Text t = controlText(c, scope, false);
        // An error is no value: a scanner must not read "#Error" as one.
        if (t.failed) shared_.barcodes.refuse(c, "cannot be evaluated (its expression failed)");
        const bool printed = shared_.barcodes.append(c, t.failed ? std::string() : t.text, band.items, shared_.glyphs);
        figure = t.failed || !printed ? "Barcode " + c.name : "Barcode: " + t.text;
        pages::BandControl bc = designedControl(c);
        if (printed) {
          bc.value = t.value;
          bc.formatted = t.text;
        }
        record.push_back(std::move(bc));
        recordLeft.push_back(c.left);
        break;
      }
      case ControlType::Chart:
        shared_.charts.append(c, scope, purpose_ == Purpose::Measure, band.items, shared_.glyphs);
        figure = std::string(chartName(c.chartType)) + " chart " + c.name;
        break;
      case ControlType::Subreport: {
        SubreportPrint& print = printed.at(&c);
        const int designBottom = c.top + c.height;
        if (c.canGrow) height = std::max(c.height, print.height);
        if (c.canShrink && print.height < c.height) height = print.height;
        // A subreport that may not grow shows the bands that fit its box.
        auto inside = [&](const pages::Item& item) {
          if (c.canGrow) return true;
          bool fits = true;
          std::visit([&](const auto& it) {
            using T = std::decay_t<decltype(it)>;
            if constexpr (std::is_same_v<T, pages::LineItem>) fits = std::max(it.y1, it.y2) <= designBottom;
            else if constexpr (std::is_same_v<T, pages::PathItem>) fits = pathSpan(it).second <= designBottom;
            else fits = it.rect.y + it.rect.height <= designBottom;
          }, item);
          return fits;
        };
        for (auto& item : print.items)
          if (inside(item)) band.items.push_back(std::move(item));
        const std::size_t firstKeep = band.keep.size();
        for (const auto& span : print.keep)
          if (c.canGrow || span.second <= designBottom) band.keep.push_back(span);
        for (auto& r : print.records) band.subRecords.push_back(std::move(r));
        placed.push_back({&c, c.top, height, firstItem, band.items.size() - firstItem, firstKeep,
                          band.keep.size() - firstKeep});
        continue;
      }
    }
    markControl(band, c, firstItem, figure);
    placed.push_back({&c, c.top, height, firstItem, band.items.size() - firstItem});
  }
  if (kind == SectionKind::GroupHeader && purpose_ == Purpose::Print) {
    const GroupLevel& group = def_.groups[static_cast<std::size_t>(level)];
    if (group.bookmark) {
      try {
        band.outlineTitle = formatValue(evaluate(*group.bookmark, scope), "", -1);
      } catch (const ExpressionError&) {
        band.outlineTitle = "#Error";
      }
    } else {
      // Texts that may title the entry: text boxes before labels.
      struct Candidate {
        bool label;
        int top, left;
        const std::string* text;
      };
      std::vector<Candidate> titles;
      // A text box's or label's one item; barcodes and charts, whose items
      // are many, title nothing.
      for (const Placed& p : placed) {
        if (p.items != 1 || (p.c->type != ControlType::TextBox && p.c->type != ControlType::Label)) continue;
        if (const auto* t = std::get_if<pages::TextItem>(&band.items[p.firstItem]); t && !t->text.empty())
          titles.push_back({p.c->type == ControlType::Label, t->rect.y, t->rect.x, &t->text});
      }
      const auto first = std::min_element(titles.begin(), titles.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.label, a.top, a.left) < std::tie(b.label, b.top, b.left);
      });
      if (first != titles.end()) band.outlineTitle = *first->text;
    }
    band.outlineTitle = oneLine(std::move(band.outlineTitle));
    if (band.outlineTitle.empty()) band.outlineTitle = "(blank)";
  }
  // Scope facts for deferred texts.
  for (auto& d : band.deferred) {
    d.row = scope.row();
    d.begin = scope.begin();
    d.end = scope.end();
  }

  if (known) {
    // Nothing in it moves: it measures as its section's first band did.
    band.height = memo.height;
    band.breaks = memo.breaks;
  } else {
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
      for (std::size_t k = placed[i].firstItem; k < placed[i].firstItem + placed[i].items; ++k)
        moveItem(band.items[k], 0, dy);
      for (std::size_t k = placed[i].firstKeep; k < placed[i].firstKeep + placed[i].keeps; ++k) {
        band.keep[k].first += dy;
        band.keep[k].second += dy;
      }
    }
    band.breaks = breaksOf(band);
    if (memo.sameEveryRow) {
      memo.measured = true;
      memo.height = band.height;
      memo.breaks = band.breaks;
      if (purpose_ == Purpose::Measure) memo.items = band.items;
    }
  }
  // The record lists its controls from left to right, as most sections
  // already have them.
  if (!std::is_sorted(recordLeft.begin(), recordLeft.end())) {
    std::vector<std::size_t> byLeft(record.size());
    std::iota(byLeft.begin(), byLeft.end(), 0);
    std::stable_sort(byLeft.begin(), byLeft.end(),
                     [&](std::size_t a, std::size_t b) { return recordLeft[a] < recordLeft[b]; });
    std::vector<std::size_t> position(record.size());
    std::vector<pages::BandControl> sorted;
    sorted.reserve(record.size());
    for (std::size_t k = 0; k < byLeft.size(); ++k) {
      position[byLeft[k]] = k;
      sorted.push_back(std::move(record[byLeft[k]]));
    }
    record = std::move(sorted);
    for (auto& d : band.deferred) d.recordControl = position[d.recordControl];
  }
  return band;
}

// Fills in the deferred texts once the page is known. Running sums are not touched, since make has
// already added this row.
void BandMaker::refresh(Band& band, int page, int pageCount) {
  for (const auto& d : band.deferred) {
    RowScope scope(rows_, d.row, d.begin, d.end, band.section, page, pageCount);
    Text t = controlText(*d.control, scope, false);
    auto& item = std::get<pages::TextItem>(band.items[d.item]);
    item.text = t.text;
    styleText(*d.control, scope, item);
    int height = item.rect.height;
    // The band has been placed by now, so the text is fitted to the box as it stands: a copy of
    // the control takes the item's current height and may not grow. The height fitText returns is
    // dropped.
    Control fixed = *d.control;
    fixed.height = item.rect.height;
    fixed.canGrow = false;
    fitText(fixed, item, isFigure(t.value), height);
    if (purpose_ == Purpose::Print) shared_.glyphs.check(fixed.name, item.font, item.text);
    if (d.recordControl < band.record.controls.size()) {
      band.record.controls[d.recordControl].formatted = t.text;
      band.record.controls[d.recordControl].value = t.value;
    }
  }
}

// Four values per group level describe the group now open: its header's block, its first block,
// its height so far, and whether that has passed a page. kNoRow stands for no block as well as no
// row.
BodyPrinter::BodyPrinter(const ReportDefinition& def, const Grouping& grouping, BandMaker& maker, Body& body,
                         int bodyHeight)
    : def_(def), grouping_(grouping), maker_(maker), body_(body), bodyHeight_(bodyHeight) {
  const std::size_t levels = def_.groups.size();
  openHeader_.assign(levels, kNoRow);
  firstBlock_.assign(levels, kNoRow);
  groupHeight_.assign(levels, 0);
  pastPage_.assign(levels, false);
}

bool BodyPrinter::step() {
  if (done_) return false;
  const std::size_t n = grouping_.rows, levels = def_.groups.size();
  if (!started_) {
    started_ = true;
    addBand(def_.reportHeader, SectionKind::ReportHeader, -1, n ? 0 : kNoRow, 0, n, -1);
    return true;
  }
  if (next_ == n) {
    addBand(def_.reportFooter, SectionKind::ReportFooter, -1, n ? n - 1 : kNoRow, 0, n, -1);
    done_ = true;
    return true;
  }
  const std::size_t p = next_++;
  limits::checkpoint();
  std::vector<bool> waitingForDetail(levels, false);
  auto setFirst = [&](std::size_t g, std::size_t block) {
    firstBlock_[g] = block;
    groupHeight_[g] = block != kNoRow ? body_.block(block).height : 0;
    pastPage_[g] = false;
  };
  for (std::size_t g = 0; g < levels; ++g) {
    if (!grouping_.startsAt(g, p)) continue;
    maker_.startGroup(g);
    const GroupLevel& level = def_.groups[g];
    std::size_t b = addBand(level.header, SectionKind::GroupHeader, static_cast<int>(g), p, grouping_.begin(g, p),
                            grouping_.end(g, p), static_cast<int>(g) - 1);
    openHeader_[g] = b;
    setFirst(g, b);
    waitingForDetail[g] = level.keepTogether != GroupKeep::No;
  }
  std::size_t innerBegin = levels ? grouping_.begin(levels - 1, p) : 0;
  std::size_t innerEnd = levels ? grouping_.end(levels - 1, p) : n;
  std::size_t d = addBand(def_.detail, SectionKind::Detail, -1, p, innerBegin, innerEnd, static_cast<int>(levels) - 1);
  for (std::size_t g = 0; g < levels; ++g) {
    if (firstBlock_[g] == kNoRow && d != kNoRow) setFirst(g, d);
    // A group's header stays with its first detail.
    if (waitingForDetail[g] && d != kNoRow && firstBlock_[g] != kNoRow && firstBlock_[g] < d)
      keepWithNext(firstBlock_[g], std::max(body_.block(firstBlock_[g]).keepWithNext, d - firstBlock_[g]));
  }
  for (std::size_t g = levels; g-- > 0;) {
    if (grouping_.end(g, p) != p + 1) continue;
    std::size_t f = addBand(def_.groups[g].footer, SectionKind::GroupFooter, static_cast<int>(g), p,
                            grouping_.begin(g, p), grouping_.end(g, p), static_cast<int>(g));
    std::size_t last = f != kNoRow ? f : body_.size() - 1;
    if (def_.groups[g].keepTogether == GroupKeep::WholeGroup && firstBlock_[g] != kNoRow && body_.size() > 0 &&
        last > firstBlock_[g] && !pastPage_[g])
      keepWithNext(firstBlock_[g], last - firstBlock_[g]);
    if (openHeader_[g] != kNoRow && def_.groups[g].header.repeatSection) body_.groupEnd[openHeader_[g]] = last;
    openHeader_[g] = kNoRow;
    firstBlock_[g] = kNoRow;
  }
  return true;
}

// Blocks below the returned index are final. An open group kept whole holds back everything from
// its first block on, as its tie is set only at its end: with 20 blocks and such a group begun at
// 14, the answer is 14. Once it is taller than a page it holds nothing back.
std::size_t BodyPrinter::settled() const {
  std::size_t bound = body_.size();
  for (std::size_t g = 0; g < firstBlock_.size(); ++g)
    if (def_.groups[g].keepTogether == GroupKeep::WholeGroup && firstBlock_[g] != kNoRow && !pastPage_[g])
      bound = std::min(bound, firstBlock_[g]);
  return bound;
}

void BodyPrinter::keepWithNext(std::size_t block, std::size_t value) { body_.block(block).keepWithNext = value; }

// Gives the outermost header first; a level of -1 gives none.
std::vector<std::size_t> BodyPrinter::repeatHeadersFor(int throughLevel) const {
  std::vector<std::size_t> out;
  for (int g = 0; g <= throughLevel && g < static_cast<int>(openHeader_.size()); ++g) {
    std::size_t h = openHeader_[static_cast<std::size_t>(g)];
    if (h != kNoRow && def_.groups[static_cast<std::size_t>(g)].header.repeatSection) out.push_back(h);
  }
  return out;
}

// Adds a band and its pagination block; returns the block index or kNoRow.
std::size_t BodyPrinter::addBand(const Section& s, SectionKind kind, int level, std::size_t row, std::size_t begin,
                                 std::size_t end, int repeatThrough) {
  // An absent or hidden section is not evaluated at all, so running sums in it do not advance.
  if (!s.present || !s.visible) return kNoRow;
  Band band = maker_.make(s, kind, level, row, begin, end);
  Block block;
  block.height = band.height;
  block.breaks = band.breaks;
  block.keepTogether = s.keepTogether;
  block.newPageBefore = s.forceNewPage == ForceNewPage::Before || s.forceNewPage == ForceNewPage::BeforeAndAfter;
  block.newPageAfter = s.forceNewPage == ForceNewPage::After || s.forceNewPage == ForceNewPage::BeforeAndAfter;
  block.reportHeader = kind == SectionKind::ReportHeader;
  // Taken now, while the groups around this band are still open; step clears their headers as they
  // end.
  block.repeatHeaders = repeatHeadersFor(repeatThrough);
  const int height = block.height;
  // Bands and blocks are appended together, so one index serves for both.
  body_.bands.push_back(std::move(band));
  body_.blocks.push_back(std::move(block));
  const std::size_t index = body_.size() - 1;
  // A group kept whole that has grown taller than a page cannot move to a
  // fresh page to stay together: its first block is final from now on, tied
  // to all that follows it so far, which pagination reads the same way.
  for (std::size_t g = 0; g < firstBlock_.size(); ++g) {
    if (def_.groups[g].keepTogether != GroupKeep::WholeGroup || firstBlock_[g] == kNoRow || pastPage_[g]) continue;
    groupHeight_[g] += height;
    // A group exactly as tall as the page still fits. With a body of 12000, a group at 11800
    // passes it when a band of 300 brings it to 12100. A first block that is too tall by itself is
    // noticed only when the next one is added.
    if (groupHeight_[g] > bodyHeight_) {
      keepWithNext(firstBlock_[g], index - firstBlock_[g]);
      pastPage_[g] = true;
    }
  }
  return index;
}

}  // namespace quorlin::engine
