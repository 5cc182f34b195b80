// engine/render/draw_batches.h: a page's drawing joined into few cairo calls,
// for the PDF writer (internal to engine/render).
//
// cairo's PDF surface records every drawing call of a page, measures each
// one against all before it when the page ends and then writes it with its
// own state changes, so a page of a few hundred text lines, rules and boxes
// costs far more in calls than in glyphs. DrawBatches keeps the calls of
// one kind and style (text of one font, size and colour; fills of one
// colour; strokes of one colour and width) and draws each kind with one call.
// Order between different kinds is kept wherever it shows: an operation that
// overlaps one of another kind still waiting draws everything waiting first.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/pages/pages.h"

namespace quorlin::render {

struct PdfFont;

// Glyphs of one font ready to draw at any place: positions from the line's
// start and baseline, in twips, with the UTF-8 text they show.
struct ShapedSpan {
  const PdfFont* pdf;
  double size;
  std::vector<cairo_glyph_t> glyphs;
  std::string utf8;
  std::vector<cairo_text_cluster_t> clusters;
  // The text of colour glyphs, which cairo paints as pictures without it:
  // outline glyphs at their places, drawn with kHiddenTextAlpha, so that
  // readers find the text where the page shows it.
  bool hidden = false;
};

// How opaque hidden text is drawn: a PDF drawing wholly transparent is left
// out by cairo, one level of 255 is seen by no one.
inline constexpr double kHiddenTextAlpha = 1.0 / 255;

// One shaped line of text, with the box its glyphs' outlines lie in, from
// the line's start and baseline.
struct ShapedLine {
  std::vector<ShapedSpan> spans;
  double left = 0, top = 0, right = 0, bottom = 0;
};

// An area of a page in twips, from the top-left corner.
struct Bounds {
  double left, top, right, bottom;
  bool overlaps(const Bounds& o) const { return left < o.right && o.left < right && top < o.bottom && o.top < bottom; }
};

// One drawing call (or a few) on a cairo context whose units are twips.
using DrawStep = std::function<void(cairo_t*)>;

// The batches of one page, turned into the steps that draw it, in order.
// Steps own what they draw (glyphs, paths), so they may run later and on
// another thread. Everything added is in the steps after flush(). Not
// thread-safe.
class DrawBatches {
 public:
  // Steps go to the end of `out`, which must outlive this.
  DrawBatches(std::vector<DrawStep>& out, double pageHeightTwips);

  // `line` with its baseline's start at (x, y) in `color`. The steps share
  // the line (never changed once shaped) and place its glyphs when they run.
  void text(const std::shared_ptr<const ShapedLine>& line, double x, double y, const pages::Color& color);
  void fill(const pages::Rect& r, const pages::Color& color);
  // A rectangle's outline drawn inside it, as QPainter draws a pen of
  // `width` on the rectangle shrunk by half of it (bevelled corners).
  void strokeInside(const pages::Rect& r, const pages::Color& color, double width);
  // A straight line with butt ends.
  void line(double x1, double y1, double x2, double y2, const pages::Color& color, double width);

  // `step`, drawing within `area`, after what waits that it overlaps.
  void direct(const Bounds& area, DrawStep step);
  // Turns everything waiting into steps, in an order that keeps every
  // overlap.
  void flush();

  // What one batch holds, as the step that draws it reads it.
  using Key = std::tuple<int, const PdfFont*, double, std::uint32_t>;  // kind, font, size or width, colour
  // One span of a shaped line, at its place.
  struct Placement {
    std::shared_ptr<const ShapedLine> line;
    std::size_t span;
    double x, y;
  };
  struct Batch {
    Key key;
    std::vector<Placement> text;
    std::vector<double> rects;     // x y width height each
    std::vector<double> segments;  // x1 y1 x2 y2 each
  };

 private:
  Batch& batchFor(const Key& key, const Bounds& area);
  std::pair<std::size_t, std::size_t> bandsOf(const Bounds& area) const;  // first and last band it touches
  int variantAt(double baseline) const;

  std::vector<DrawStep>& out_;
  std::map<Key, std::size_t> index_;  // into batches_
  std::vector<Batch> batches_;        // in the order first used
  struct Placed {
    Bounds area;
    std::size_t batch;
  };
  std::vector<std::vector<Placed>> bands_;  // what waits, by horizontal band of the page
  // The highest variant of the text lines waiting, by whole twips of their
  // baselines.
  std::unordered_map<long long, int> variants_;
};

}  // namespace quorlin::render
