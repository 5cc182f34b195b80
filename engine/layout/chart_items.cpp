#include "engine/layout/chart_items.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include "engine/layout/linked_rows.h"
#include "engine/layout/bands.h"
#include "engine/report/format.h"
#include "engine/text/text.h"

namespace quorlin::engine {
namespace {

// The series (and pie wedge) colours, in order; the ninth repeats the first.
constexpr pages::Color kPalette[] = {{0x2f, 0x5d, 0x9e}, {0xe0, 0x7b, 0x26}, {0x3a, 0x9a, 0x4c}, {0xc4, 0x3c, 0x3c},
                                     {0x7d, 0x5b, 0xa6}, {0x8c, 0x6a, 0x4f}, {0xd4, 0x6f, 0xb0}, {0x6f, 0x6f, 0x6f}};
pages::Color colorOf(std::size_t i) { return kPalette[i % std::size(kPalette)]; }

constexpr int kPad = 60;            // room inside the control's edge
constexpr double kGroupShare = 0.75;  // of a category's slot, for its bars
constexpr double kWedgeStep = std::numbers::pi / 90;  // 2 degrees: arcs of short segments

// The rows of a chart as it draws them: values[series][category].
struct ChartData {
  std::vector<std::string> categories;
  std::vector<std::string> series;
  std::vector<std::vector<std::optional<double>>> values;
  std::vector<std::vector<std::string>> labels;
  double lo = 0, hi = 0;  // the value range, always holding 0
  bool cut = false;       // the row source had more than kMaxCategories rows

  std::size_t points() const { return categories.size() * (1 + series.size()); }
};

// The series are the columns after the first, less the link's child fields:
// those only pick the rows.
ChartData chartData(const Control& c, const RowSet& rows) {
  ChartData d;
  std::vector<std::size_t> columns;
  for (std::size_t k = 1; k < rows.columns.size(); ++k) {
    const bool link = std::any_of(c.linkChildFields.begin(), c.linkChildFields.end(),
                                  [&](const std::string& f) { return sameName(f, rows.columns[k]); });
    if (!link) columns.push_back(k);
  }
  for (std::size_t k : columns) d.series.push_back(rows.columns[k]);
  d.values.resize(columns.size());
  d.labels.resize(columns.size());
  const std::size_t n = std::min(rows.rows.size(), ChartItems::kMaxCategories);
  d.cut = rows.rows.size() > n;
  for (std::size_t r = 0; r < n; ++r) {
    d.categories.push_back(formatValue(rows.rows.cell(r, 0), "", -1));
    for (std::size_t s = 0; s < columns.size(); ++s) {
      const Value v = rows.rows.cell(r, columns[s]);
      // An infinite value (SQLite reads 1e999 as one) has no place on an axis.
      const std::optional<double> n = std::holds_alternative<double>(v) && std::isfinite(std::get<double>(v))
                                          ? std::optional(std::get<double>(v))
                                          : std::optional<double>();
      d.values[s].push_back(n);
      d.labels[s].push_back(n ? formatValue(v, c.format, c.decimalPlaces) : std::string());
      if (n) {
        d.lo = std::min(d.lo, *n);
        d.hi = std::max(d.hi, *n);
      }
    }
  }
  if (d.hi == d.lo) d.hi = d.lo + 1;
  return d;
}

// Where `v` lies between `lo` and `hi` (lo < hi), from 0 to 1. Halved first:
// the span of two finite values far apart (-1e308 to 1e308) is no double.
double shareOf(double v, double lo, double hi) { return (v / 2 - lo / 2) / (hi / 2 - lo / 2); }

// Draws within the control's box: an item that would reach above or below
// it is left out, so that the box alone gives the band's height and breaks
// (a measured band has nothing else of the chart) and a label never lies
// over the controls next to the chart. Labels (label()) never lie over one
// another either.
class Painter {
 public:
  Painter(const Control& c, std::vector<pages::Item>& items, MissingGlyphWarnings& glyphs)
      : c_(c), items_(items), glyphs_(glyphs), metrics_(metricsFor(c.font)),
        lineHeight_(static_cast<int>(std::ceil(metrics_.lineSpacing())) + 2 * kTextPaddingY) {}

  int lineHeight() const { return lineHeight_; }
  int textWidth(const std::string& s) const {
    // Rounded up with a twip to spare, so that a text put in a rectangle of this width is not
    // wider than the room inside its padding.
    return static_cast<int>(std::ceil(metrics_.width(s))) + 2 * kTextPaddingX + 1;
  }

  // True when the text is drawn.
  bool text(const std::string& s, pages::Rect r, pages::HAlign align) {
    if (s.empty() || r.width <= 0 || !within(r.y, r.y + r.height)) return false;
    pages::TextItem t;
    t.rect = r;
    t.text = s;
    t.lines = {s};
    t.font = c_.font;
    t.color = c_.foreColor;
    t.align = align;
    glyphs_.check(c_.name, t.font, t.text);
    items_.emplace_back(std::move(t));
    return true;
  }
  // A category's or value's label in `r`. A text wider than `r` is cut at
  // it, as every writer cuts a text at its box, unless `widen`: then it is
  // whole, centred where `r` was. Its ink is moved into the chart's width
  // (at the chart's edge it would lie over the next control) and left out
  // where it would lie over a label already drawn, so that crowded
  // categories are named every few, as the room allows.
  void label(const std::string& s, pages::Rect r, pages::HAlign align, bool widen = false) {
    if (s.empty()) return;
    const int w = textWidth(s);
    if (widen && w > r.width) {
      r = {r.x + (r.width - w) / 2, r.y, w, r.height};
      align = pages::HAlign::Center;
    }
    if (r.width > c_.width) r = {c_.left, r.y, c_.width, r.height};
    pages::Rect ink = r;
    if (w < r.width)
      ink = {align == pages::HAlign::Left    ? r.x
             : align == pages::HAlign::Right ? r.x + r.width - w
                                             : r.x + (r.width - w) / 2,
             r.y, w, r.height};
    const int shift = ink.x < c_.left ? c_.left - ink.x : std::min(0, c_.left + c_.width - (ink.x + ink.width));
    r.x += shift;
    ink.x += shift;
    auto meets = [&](const pages::Rect& o) {
      return ink.x < o.x + o.width && o.x < ink.x + ink.width && ink.y < o.y + o.height && o.y < ink.y + ink.height;
    };
    if (std::any_of(labels_.begin(), labels_.end(), meets)) return;
    if (text(s, r, align)) labels_.push_back(ink);
  }
  void box(pages::Rect r, pages::Color fill) {
    if (!within(r.y, r.y + r.height)) return;
    pages::BoxItem b;
    b.rect = r;
    b.fill = fill;
    items_.emplace_back(b);
  }
  void line(int x1, int y1, int x2, int y2) {
    if (!within(std::min(y1, y2), std::max(y1, y2))) return;
    pages::LineItem l{x1, y1, x2, y2, c_.foreColor, 15};
    items_.emplace_back(l);
  }
  void path(pages::PathItem p) {
    if (p.points.empty()) return;
    const auto [top, bottom] = pathSpan(p);
    if (within(top, bottom)) items_.emplace_back(std::move(p));
  }

  // The series' names with their colours along the bottom of `area`;
  // returns the height it took (none for a single series).
  int legend(const std::vector<std::string>& names, pages::Rect area) {
    if (names.size() < 2) return 0;
    // With a line height of 240 the swatch is 120 square and sits 60 below the top of the line,
    // level with the middle of its name.
    const int swatch = lineHeight_ / 2, y = area.y + area.height - lineHeight_;
    int x = area.x;
    for (std::size_t s = 0; s < names.size(); ++s) {
      const int w = textWidth(names[s]);
      box({x, y + (lineHeight_ - swatch) / 2, swatch, swatch}, colorOf(s));
      // The last name that starts inside the area gets just the width left; names that would start
      // past the right edge are left out by the break below.
      text(names[s], {x + swatch, y, std::min(w, area.x + area.width - x - swatch), lineHeight_},
           pages::HAlign::Left);
      x += swatch + w + swatch;
      if (x >= area.x + area.width) break;
    }
    return lineHeight_;
  }

 private:
  bool within(int top, int bottom) const { return top >= c_.top && bottom <= c_.top + c_.height; }

  const Control& c_;
  std::vector<pages::Item>& items_;
  MissingGlyphWarnings& glyphs_;
  const TextMetrics& metrics_;
  int lineHeight_;
  std::vector<pages::Rect> labels_;  // the ink of the labels drawn
};

int round(double v) { return static_cast<int>(std::lround(v)); }

// Columns (vertical bars) and lines share their frame: categories along the
// bottom, values upwards, each value's label above its point.
void drawColumnsOrLines(const Control& c, const ChartData& d, pages::Rect box, Painter& p) {
  const int lh = p.lineHeight();
  const int legend = p.legend(d.series, {box.x + kPad, box.y, box.width - 2 * kPad, box.height - kPad});
  const int x0 = box.x + kPad, x1 = box.x + box.width - kPad;
  const int top = box.y + kPad + lh, bottom = box.y + box.height - kPad - legend - lh;
  const std::size_t n = d.categories.size();
  if (n == 0 || x1 <= x0 || bottom <= top) return;
  auto yOf = [&](double v) { return round(bottom - shareOf(v, d.lo, d.hi) * (bottom - top)); };
  const int zero = yOf(0);
  const double slot = double(x1 - x0) / n;
  p.line(x0, top, x0, bottom);
  for (std::size_t i = 0; i < n; ++i)
    p.label(d.categories[i], {round(x0 + slot * i), bottom, round(slot), lh}, pages::HAlign::Center, true);

  const std::size_t series = d.values.size();
  if (c.chartType == ChartType::Column) {
    const double bar = slot * kGroupShare / std::max<std::size_t>(series, 1);
    for (std::size_t s = 0; s < series; ++s)
      for (std::size_t i = 0; i < n; ++i) {
        if (!d.values[s][i]) continue;
        const double left = x0 + slot * i + slot * (1 - kGroupShare) / 2 + bar * s;
        const int y = yOf(*d.values[s][i]);
        p.box({round(left), std::min(y, zero), std::max(1, round(left + bar) - round(left)), std::abs(zero - y)},
              colorOf(s));
        const int w = std::max(round(bar), p.textWidth(d.labels[s][i]));
        const int labelTop = *d.values[s][i] < 0 ? y : y - lh;
        p.label(d.labels[s][i], {round(left + bar / 2) - w / 2, labelTop, w, lh}, pages::HAlign::Center);
      }
  } else {
    for (std::size_t s = 0; s < series; ++s) {
      pages::PathItem run;
      run.closed = false;
      run.stroke = colorOf(s);
      run.strokeWidthTwips = 30;
      auto flush = [&] {
        if (run.points.size() > 1) p.path(run);
        run.points.clear();
      };
      for (std::size_t i = 0; i < n; ++i) {
        if (!d.values[s][i]) {  // no value: the line breaks there
          flush();
          continue;
        }
        const int x = round(x0 + slot * (i + 0.5)), y = yOf(*d.values[s][i]);
        run.points.push_back({x, y});
        p.box({x - 40, y - 40, 80, 80}, colorOf(s));
        const int w = std::max(round(slot), p.textWidth(d.labels[s][i]));
        p.label(d.labels[s][i], {x - w / 2, y - 40 - lh, w, lh}, pages::HAlign::Center);
      }
      flush();
    }
  }
  p.line(x0, zero, x1, zero);
}

// Bars run to the right from the categories' labels on the left, each
// value's label after its bar's end.
void drawBars(const ChartData& d, pages::Rect box, Painter& p) {
  const int lh = p.lineHeight();
  const int legend = p.legend(d.series, {box.x + kPad, box.y, box.width - 2 * kPad, box.height - kPad});
  int labels = 0, values = 0;
  for (const auto& cat : d.categories) labels = std::max(labels, p.textWidth(cat));
  for (const auto& s : d.labels)
    for (const auto& l : s) values = std::max(values, p.textWidth(l));
  labels = std::min(labels, box.width * 2 / 5);
  values = std::min(values, box.width / 4);
  const bool negatives = d.lo < 0;
  const int x0 = box.x + kPad + labels + (negatives ? values : 0), x1 = box.x + box.width - kPad - values;
  const int top = box.y + kPad, bottom = box.y + box.height - kPad - legend;
  const std::size_t n = d.categories.size();
  if (n == 0 || x1 <= x0 || bottom <= top) return;
  auto xOf = [&](double v) { return round(x0 + shareOf(v, d.lo, d.hi) * (x1 - x0)); };
  const int zero = xOf(0);
  const double slot = double(bottom - top) / n;
  const std::size_t series = d.values.size();
  const double bar = slot * kGroupShare / std::max<std::size_t>(series, 1);
  for (std::size_t i = 0; i < n; ++i)
    p.label(d.categories[i], {box.x + kPad, round(top + slot * (i + 0.5)) - lh / 2, labels, lh}, pages::HAlign::Right);
  for (std::size_t s = 0; s < series; ++s)
    for (std::size_t i = 0; i < n; ++i) {
      if (!d.values[s][i]) continue;
      const double upper = top + slot * i + slot * (1 - kGroupShare) / 2 + bar * s;
      const int x = xOf(*d.values[s][i]);
      p.box({std::min(x, zero), round(upper), std::abs(x - zero), std::max(1, round(upper + bar) - round(upper))},
            colorOf(s));
      const int y = round(upper + bar / 2) - lh / 2;
      if (*d.values[s][i] < 0) p.label(d.labels[s][i], {x - values, y, values, lh}, pages::HAlign::Right);
      else p.label(d.labels[s][i], {x, y, values, lh}, pages::HAlign::Left);
    }
  p.line(zero, top, zero, bottom);
}

// The first series as wedges clockwise from the top, each category with its
// value beside the pie in the wedge's colour. Values not above 0 take no
// wedge and no line.
void drawPie(const ChartData& d, pages::Rect box, Painter& p) {
  if (d.values.empty()) return;
  const int lh = p.lineHeight();
  std::vector<std::size_t> shown;
  double total = 0;
  int names = 0, values = 0;
  for (std::size_t i = 0; i < d.categories.size(); ++i) {
    const auto v = d.values[0][i];
    // Since just values above 0 are shown, total is above 0 whenever shown is not empty, and the
    // division for the wedges holds.
    if (!v || *v <= 0) continue;
    shown.push_back(i);
    total += *v;
    names = std::max(names, p.textWidth(d.categories[i]));
    values = std::max(values, p.textWidth(d.labels[0][i]));
  }
  if (shown.empty()) return;
  const int swatch = lh / 2;
  const int legend = std::min(swatch + names + values, box.width * 11 / 20);
  // The three pads are the left edge, the space between pie and legend, and the right edge. When
  // nothing is left for the pie, the legend still prints.
  const int diameter = std::min(box.height - 2 * kPad, box.width - 3 * kPad - legend);
  if (diameter > 0) {
    const double r = diameter / 2.0, cx = box.x + kPad + r, cy = box.y + box.height / 2.0;
    // Angles grow clockwise because y grows downwards, so minus a quarter turn is the top.
    double from = -std::numbers::pi / 2;
    for (std::size_t k = 0; k < shown.size(); ++k) {
      // Values 30 and 10 total 40: the first wedge turns 270 degrees, the second the last 90. Each
      // starts where the one before ended.
      const double to = from + 2 * std::numbers::pi * *d.values[0][shown[k]] / total;
      pages::PathItem wedge;
      // Coloured by place among the shown values, not by category index; the legend below counts
      // the same way, so the two match.
      wedge.fill = colorOf(k);
      wedge.stroke = pages::Color{255, 255, 255};
      wedge.strokeWidthTwips = 10;
      wedge.points.push_back({round(cx), round(cy)});
      // A quarter of the pie takes about 45 segments; a sliver still takes one. The loop includes
      // both ends, so neighbouring wedges share their edge.
      const int steps = std::max(1, static_cast<int>(std::ceil((to - from) / kWedgeStep)));
      for (int j = 0; j <= steps; ++j) {
        const double a = from + (to - from) * j / steps;
        wedge.points.push_back({round(cx + r * std::cos(a)), round(cy + r * std::sin(a))});
      }
      p.path(std::move(wedge));
      from = to;
    }
  }
  const int left = box.x + box.width - kPad - legend;
  // Rows that do not fit are left out of the legend, though their wedges are drawn. With height
  // 1500 and lines of 240, 1380 / 240 gives 5 rows, which start 150 down to be centred.
  const int rowsFit = std::max(0, (box.height - 2 * kPad) / lh);
  const int shownRows = std::min(static_cast<int>(shown.size()), rowsFit);
  int y = box.y + (box.height - shownRows * lh) / 2;
  for (int k = 0; k < shownRows; ++k, y += lh) {
    const std::size_t i = shown[static_cast<std::size_t>(k)];
    p.box({left, y + (lh - swatch) / 2, swatch, swatch}, colorOf(static_cast<std::size_t>(k)));
    // The value keeps its width and the name gets the rest, so a capped legend shortens the names
    // first.
    p.text(d.categories[i], {left + swatch, y, legend - swatch - values, lh}, pages::HAlign::Left);
    p.text(d.labels[0][i], {left + legend - values, y, values, lh}, pages::HAlign::Right);
  }
}

std::string named(const Control& c) { return c.name.empty() ? std::string() : " '" + c.name + "'"; }

}  // namespace

ChartItems::ChartItems(const ReportDefinition& def, RequesterDatabase* db) : report_(def.name), db_(db) {
  if (!db_) return;
  for (const Section* s : allSections(def))
    for (const Control& c : s->controls) {
      if (c.type != ControlType::Chart) continue;
      const RowSet columns = linkedColumns(*db_, def.name, c, c.rowSource, "rowSource", "its rowSource");
      if (columns.columns.size() < 2 + c.linkChildFields.size())
        throw DefinitionError("Report '" + def.name + "': " + c.place + ".rowSource gives " +
                              std::to_string(columns.columns.size()) +
                              " column(s); a chart needs its categories, at least one series and its link fields.");
    }
}

struct ChartItems::Data : ChartData {};

ChartItems::~ChartItems() = default;

std::shared_ptr<const ChartItems::Data> ChartItems::dataFor(const Control& c, const Scope& scope) {
  std::vector<Value> masters = masterValues(c, scope);
  auto& kept = kept_[&c];
  if (auto it = kept.find(masters); it != kept.end()) return it->second;
  // One row past the cap tells that the source has more.
  const std::size_t most = kMaxCategories + 1;
  const RowSet rows = linkedRows(*db_, c.rowSource, c, masters, most);
  auto data = std::make_shared<Data>(Data{chartData(c, rows)});
  if (data->cut && cut_.insert(&c).second)
    warn("Report '" + report_ + "': the chart" + named(c) + " draws the first " + std::to_string(kMaxCategories) +
         " rows of its row source; the rows after them are left out.");
  if (keptPoints_ + data->points() <= kKeptPoints) {
    keptPoints_ += data->points();
    kept.emplace(std::move(masters), data);
  }
  return data;
}

void ChartItems::append(const Control& c, const Scope& scope, bool boxOnly, std::vector<pages::Item>& items,
                        MissingGlyphWarnings& glyphs) {
  const pages::Rect box{c.left, c.top, c.width, c.height};
  pages::BoxItem background;
  background.rect = box;
  background.fill = c.backColor;
  background.border = c.borderColor;
  background.borderWidthTwips = c.borderWidth;
  items.emplace_back(background);
  if (boxOnly) return;
  if (!db_) {
    if (warned_.insert(&c).second)
      warn("Report '" + report_ + "': the chart" + named(c) + " has no database to read its rows from; it prints empty.");
    return;
  }
  const std::shared_ptr<const Data> data = dataFor(c, scope);
  const ChartData& d = *data;
  Painter p(c, items, glyphs);
  switch (c.chartType) {
    case ChartType::Column:
    case ChartType::Line: return drawColumnsOrLines(c, d, box, p);
    case ChartType::Bar: return drawBars(d, box, p);
    case ChartType::Pie: return drawPie(d, box, p);
  }
}

}  // namespace quorlin::engine
