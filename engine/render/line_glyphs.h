// engine/render/line_glyphs.h: one line of text as Qt shapes it, for the
// PDF writer (internal to engine/render).
//
// Qt's QTextLayout gives the glyphs and their positions, with the fonts and
// fallback fonts layout measured with; the writer draws them as they are.
// Each span also carries the characters its glyphs stand for (clusters), so
// that the PDF's text layer holds the text itself, characters beyond U+FFFF
// and shared glyphs included, not what a font's glyphs map back to.
#pragma once

#include <cairo.h>

#include <QFont>
#include <QRawFont>
#include <QString>

#include <string>
#include <vector>

namespace quorlin::render {

// Glyphs of one font in drawing order, with the UTF-8 text they show.
struct GlyphSpan {
  QRawFont font;
  std::vector<cairo_glyph_t> glyphs;  // x from the line's start, y from its baseline, twips
  std::string utf8;
  std::vector<cairo_text_cluster_t> clusters;  // over utf8 and glyphs, in order
};

struct LineGlyphs {
  std::vector<GlyphSpan> spans;
  // Every glyph sits on the baseline, left to right, in span order.
  bool plain = false;
};

// The spans of `line` set in `font` as QPainter::drawText sets it (the
// paragraph's direction taken from the text, runs in visual order), their
// clusters from left to right, a right-to-left cluster's text backwards, as
// readers of a PDF's text layer expect.
LineGlyphs lineGlyphs(const QString& line, const QFont& font);

}  // namespace quorlin::render
