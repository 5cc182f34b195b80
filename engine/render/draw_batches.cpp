#include "engine/render/draw_batches.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "engine/render/pdf_fonts.h"

namespace quorlin::render {
namespace {

enum Kind { kText, kHiddenText, kFill, kStroke };

constexpr double kBandTwips = 360;  // a quarter inch: a band holds about a line of a report
// How far beyond its shape an operation may colour pixels: the edge a
// rasterizer smooths, a pixel wide, at the coarsest resolution a page is
// looked at (some 50 dots an inch).
constexpr double kFringeTwips = 30;

Bounds widened(const Bounds& b) {
  return {b.left - kFringeTwips, b.top - kFringeTwips, b.right + kFringeTwips, b.bottom + kFringeTwips};
}

std::uint32_t packed(const pages::Color& c) {
  return (static_cast<std::uint32_t>(c.r) << 16) | (static_cast<std::uint32_t>(c.g) << 8) | c.b;
}

void setColor(cairo_t* cr, std::uint32_t c) {
  cairo_set_source_rgb(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0);
}

}  // namespace

DrawBatches::DrawBatches(std::vector<DrawStep>& out, double pageHeightTwips)
    : out_(out), bands_(static_cast<std::size_t>(std::max(1.0, pageHeightTwips / kBandTwips)) + 1) {}

std::pair<std::size_t, std::size_t> DrawBatches::bandsOf(const Bounds& area) const {
  const double lastBand = static_cast<double>(bands_.size() - 1);
  return {static_cast<std::size_t>(std::clamp(area.top / kBandTwips, 0.0, lastBand)),
          static_cast<std::size_t>(std::clamp(area.bottom / kBandTwips, 0.0, lastBand))};
}

void DrawBatches::direct(const Bounds& exact, DrawStep step) {
  const Bounds area = widened(exact);
  const auto [first, last] = bandsOf(area);
  for (std::size_t b = first; b <= last; ++b)
    for (const Placed& p : bands_[b])
      if (p.area.overlaps(area)) {
        flush();
        out_.push_back(std::move(step));
        return;
      }
  out_.push_back(std::move(step));
}

DrawBatches::Batch& DrawBatches::batchFor(const Key& key, const Bounds& exact) {
  const Bounds area = widened(exact);
  auto it = index_.find(key);
  const std::size_t own = it == index_.end() ? batches_.size() : it->second;
  // Batches are drawn in the order they were first used, so the new
  // operation goes under whatever waits in a later batch: only an overlap
  // with that would show. A new batch goes over everything.
  const auto [first, last] = bandsOf(area);
  bool clash = false;
  for (std::size_t b = first; b <= last && !clash; ++b)
    for (const Placed& p : bands_[b])
      if (p.batch > own && p.area.overlaps(area)) {
        clash = true;
        break;
      }
  if (clash) {
    flush();
    it = index_.end();
  }
  if (it == index_.end()) {
    it = index_.emplace(key, batches_.size()).first;
    batches_.push_back({key, {}, {}, {}});
  }
  for (std::size_t b = first; b <= last; ++b) bands_[b].push_back({area, it->second});
  return batches_[it->second];
}

// cairo sets a line's text position afresh when the text matrix changes or
// the baseline moves; a line on the baseline of one just before it in the
// same call would go on from where that one ended, with its rounding (see
// LineCache in pdf_writer.cpp). Lines sharing a baseline therefore take
// different variants, font sizes differing by a billionth (invisible, and
// printed alike), which no call mixes.
int DrawBatches::variantAt(double baseline) const {
  const auto at = static_cast<long long>(std::floor(baseline));
  int variant = 0;
  for (long long k = at - 1; k <= at + 1; ++k)
    if (auto it = variants_.find(k); it != variants_.end()) variant = std::max(variant, it->second + 1);
  return variant;
}

void DrawBatches::text(const std::shared_ptr<const ShapedLine>& line, double x, double y, const pages::Color& color) {
  if (line->spans.empty()) return;
  const Bounds area{x + line->left, y + line->top, x + line->right, y + line->bottom};
  const int variant = variantAt(y);
  for (std::size_t k = 0; k < line->spans.size(); ++k) {
    const ShapedSpan& span = line->spans[k];
    const double size = span.size * (1.0 + 1e-9 * variant);
    batchFor({span.hidden ? kHiddenText : kText, span.pdf, size, span.hidden ? 0u : packed(color)}, area)
        .text.push_back({line, k, x, y});
  }
  int& highest = variants_.try_emplace(static_cast<long long>(std::floor(y)), variant).first->second;
  highest = std::max(highest, variant);
}

void DrawBatches::fill(const pages::Rect& r, const pages::Color& color) {
  Batch& batch = batchFor({kFill, nullptr, 0.0, packed(color)}, {double(r.x), double(r.y), double(r.x) + r.width,
                                                                  double(r.y) + r.height});
  batch.rects.insert(batch.rects.end(), {double(r.x), double(r.y), double(r.width), double(r.height)});
}

void DrawBatches::strokeInside(const pages::Rect& r, const pages::Color& color, double width) {
  const double half = width / 2.0;
  Batch& batch = batchFor({kStroke, nullptr, width, packed(color)},
                          {double(r.x), double(r.y), double(r.x) + r.width, double(r.y) + r.height});
  batch.rects.insert(batch.rects.end(), {r.x + half, r.y + half, r.width - width, r.height - width});
}

void DrawBatches::line(double x1, double y1, double x2, double y2, const pages::Color& color, double width) {
  const double half = width / 2.0;
  Batch& batch = batchFor({kStroke, nullptr, width, packed(color)}, {std::min(x1, x2) - half, std::min(y1, y2) - half,
                                                                     std::max(x1, x2) + half, std::max(y1, y2) + half});
  batch.segments.insert(batch.segments.end(), {x1, y1, x2, y2});
}

namespace {

// Glyphs of the batch's spans at their places, with their text, for one
// cairo call; made when the batch is drawn, off the caller's thread.
void showText(cairo_t* cr, const std::vector<DrawBatches::Placement>& text) {
  std::size_t glyphCount = 0, clusterCount = 0, bytes = 0;
  for (const auto& p : text) {
    const ShapedSpan& span = p.line->spans[p.span];
    glyphCount += span.glyphs.size(), clusterCount += span.clusters.size(), bytes += span.utf8.size();
  }
  std::vector<cairo_glyph_t> glyphs;
  std::vector<cairo_text_cluster_t> clusters;
  std::string utf8;
  glyphs.reserve(glyphCount), clusters.reserve(clusterCount), utf8.reserve(bytes);
  for (const auto& p : text) {
    const ShapedSpan& span = p.line->spans[p.span];
    for (const cairo_glyph_t& g : span.glyphs) glyphs.push_back({g.index, g.x + p.x, g.y + p.y});
    clusters.insert(clusters.end(), span.clusters.begin(), span.clusters.end());
    utf8 += span.utf8;
  }
  cairo_show_text_glyphs(cr, utf8.data(), static_cast<int>(utf8.size()), glyphs.data(), static_cast<int>(glyphs.size()),
                         clusters.data(), static_cast<int>(clusters.size()), cairo_text_cluster_flags_t{});
}

void drawBatch(cairo_t* cr, const DrawBatches::Batch& b) {
  const auto& [kind, font, size, color] = b.key;
  setColor(cr, color);
  if (kind == kHiddenText) cairo_set_source_rgba(cr, 0, 0, 0, kHiddenTextAlpha);
  if (kind == kText || kind == kHiddenText) {
    cairo_set_font_face(cr, font->face);
    cairo_set_font_size(cr, size);
    showText(cr, b.text);
    return;
  }
  cairo_new_path(cr);
  for (std::size_t i = 0; i + 3 < b.rects.size(); i += 4)
    cairo_rectangle(cr, b.rects[i], b.rects[i + 1], b.rects[i + 2], b.rects[i + 3]);
  for (std::size_t i = 0; i + 3 < b.segments.size(); i += 4) {
    cairo_move_to(cr, b.segments[i], b.segments[i + 1]);
    cairo_line_to(cr, b.segments[i + 2], b.segments[i + 3]);
  }
  if (kind == kFill) {
    cairo_fill(cr);
  } else {
    cairo_set_line_width(cr, size);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_BEVEL);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_stroke(cr);
  }
}

}  // namespace

void DrawBatches::flush() {
  for (Batch& b : batches_) {
    auto batch = std::make_shared<Batch>(std::move(b));
    out_.push_back([batch](cairo_t* cr) { drawBatch(cr, *batch); });
  }
  batches_.clear();
  index_.clear();
  for (auto& band : bands_) band.clear();
  variants_.clear();
}

}  // namespace quorlin::render
