#include "engine/render/line_glyphs.h"

#include <QGlyphRun>
#include <QPainterPath>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quorlin::render {
namespace {

struct Glyph {
  QRawFont font;
  cairo_glyph_t glyph;
};

// Text whose characters each take one glyph, in order: no marks, no
// right-to-left or joining scripts, no format characters or selectors.
bool oneGlyphEach(const QString& line) {
  for (const char32_t c : line.toUcs4()) {
    if (c < 0x80) continue;
    if ((c >= 0x0590 && c <= 0x1CFF) || (c >= 0xA800 && c <= 0xABFF && c != 0xAAAA) || (c >= 0xFB1D && c <= 0xFEFF) ||
        (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0x1F3FB && c <= 0x1F3FF) || c >= 0xE0000 || c == 0x200D)
      return false;
    switch (QChar::category(c)) {
      case QChar::Mark_NonSpacing:
      case QChar::Mark_SpacingCombining:
      case QChar::Mark_Enclosing:
      case QChar::Other_Format: return false;
      default: break;
    }
    switch (QChar::direction(c)) {
      case QChar::DirR:
      case QChar::DirAL:
      case QChar::DirRLE:
      case QChar::DirRLO:
      case QChar::DirRLI:
      case QChar::DirAN: return false;
      default: break;
    }
  }
  return true;
}

// A cluster whose first strong character runs right to left.
bool rightToLeft(const QString& text) {
  for (const char32_t c : text.toUcs4()) {
    switch (QChar::direction(c)) {
      case QChar::DirR:
      case QChar::DirAL: return true;
      case QChar::DirL: return false;
      default: break;
    }
  }
  return false;
}

// Text of spaces only.
bool isBlank(const QString& text) {
  return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c.isSpace(); });
}

// A glyph of `font` that draws nothing and that the PDF cannot take for a
// Latin letter, with the character it stands for: one of the typographic
// spaces, if the font has one apart from its plain space. {0, 0} when it
// has none.
std::pair<quint32, char32_t> blankGlyph(const QRawFont& font) {
  const auto glyphOf = [&font](char32_t c) {
    const QList<quint32> ids = font.glyphIndexesForString(QString::fromUcs4(&c, 1));
    return ids.size() == 1 ? ids[0] : 0;
  };
  const quint32 space = glyphOf(U' '), noBreak = glyphOf(U'\u00A0');
  for (const char32_t c : {U'\u2002', U'\u2003', U'\u2000', U'\u2001', U'\u2004', U'\u2005', U'\u2006',
                           U'\u2009', U'\u205F', U'\u3000'}) {
    const quint32 g = glyphOf(c);
    if (g != 0 && g != space && g != noBreak && font.pathForGlyph(g).isEmpty()) return {g, c};
  }
  return {0, 0};
}

void addGlyphs(const QList<QGlyphRun>& runs, double ascent, std::vector<Glyph>& out) {
  for (const QGlyphRun& run : runs) {
    // A run of no font file (Qt's boxes for characters no font has) draws
    // nothing in the PDF, and its raw font dies with the layout.
    if (run.rawFont().fontTable("head").isEmpty()) continue;
    const auto indexes = run.glyphIndexes();
    const auto positions = run.positions();
    for (qsizetype i = 0; i < indexes.size(); ++i)
      out.push_back({run.rawFont(), {indexes[i], positions[i].x(), positions[i].y() - ascent}});
  }
}

bool sameGlyph(const Glyph& a, const Glyph& b) {
  return a.glyph.index == b.glyph.index && std::abs(a.glyph.x - b.glyph.x) < 1e-3 &&
         std::abs(a.glyph.y - b.glyph.y) < 1e-3 && a.font == b.font;
}

// Appends a cluster of `text` over `glyphs` to the spans, one span per font.
// The text goes with the cluster's glyphs in the first font; its glyphs in
// another font carry none.
void addCluster(std::vector<GlyphSpan>& spans, const QString& text, const std::vector<Glyph>& glyphs) {
  std::string utf8 = text.toStdString();
  bool open = false;  // the last cluster of the last span is this one
  for (const Glyph& g : glyphs) {
    if (spans.empty() || !(spans.back().font == g.font)) {
      spans.push_back({g.font, {}, {}, {}});
      open = false;
    }
    GlyphSpan& span = spans.back();
    if (open) {
      ++span.clusters.back().num_glyphs;
    } else {
      span.clusters.push_back({static_cast<int>(utf8.size()), 1});
      span.utf8 += utf8;
      utf8.clear();
      open = true;
    }
    span.glyphs.push_back(g.glyph);
  }
}

}  // namespace

LineGlyphs lineGlyphs(const QString& line, const QFont& font) {
  QTextLayout layout(line, font);
  QTextOption option;
  // The paragraph's direction comes from its first strong character, as
  // QPainter::drawText takes it; the line starts at 0 whatever it is.
  option.setTextDirection(Qt::LayoutDirectionAuto);
  option.setAlignment(Qt::AlignLeft | Qt::AlignAbsolute);
  option.setWrapMode(QTextOption::NoWrap);
  layout.setTextOption(option);
  layout.setCacheEnabled(true);
  layout.beginLayout();
  QTextLine textLine = layout.createLine();
  if (textLine.isValid()) textLine.setLineWidth(1e7);
  layout.endLayout();
  if (!textLine.isValid()) return {};
  const double ascent = textLine.ascent();
  std::vector<Glyph> all;
  addGlyphs(layout.glyphRuns(), ascent, all);
  std::vector<GlyphSpan> spans;
  const auto ucs4 = line.toUcs4();
  if (oneGlyphEach(line) && all.size() == static_cast<std::size_t>(ucs4.size())) {
    // Left to right, one glyph a character: the n-th glyph from the left
    // shows the n-th character.
    std::stable_sort(all.begin(), all.end(), [](const Glyph& a, const Glyph& b) { return a.glyph.x < b.glyph.x; });
    for (std::size_t i = 0; i < all.size(); ++i) {
      const char32_t c = ucs4[static_cast<qsizetype>(i)];
      addCluster(spans, QString::fromUcs4(&c, 1), {all[i]});
    }
    return {std::move(spans), true};
  }
  // Any other text: each grapheme's glyphs, asked of Qt one by one; graphemes
  // that share a glyph (a ligature) form one cluster.
  struct Cluster {
    QString text;
    std::vector<std::size_t> glyphs;  // indexes into `all`
  };
  std::vector<Cluster> clusters;
  std::vector<bool> taken(all.size(), false);
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, line);
  for (qsizetype from = 0; from < line.size();) {
    qsizetype to = graphemes.toNextBoundary();
    if (to < 0 || to <= from) to = line.size();
    std::vector<Glyph> own;
    addGlyphs(layout.glyphRuns(static_cast<int>(from), static_cast<int>(to - from)), ascent, own);
    std::vector<std::size_t> ids;
    bool shared = false;
    for (const Glyph& g : own)
      for (std::size_t k = 0; k < all.size(); ++k)
        if (sameGlyph(g, all[k])) {
          if (taken[k]) shared = true;
          else ids.push_back(k);
          break;
        }
    const QString text = line.mid(from, to - from);
    if ((shared || ids.empty()) && !clusters.empty()) {
      clusters.back().text += text;
      clusters.back().glyphs.insert(clusters.back().glyphs.end(), ids.begin(), ids.end());
    } else {
      clusters.push_back({text, ids});
    }
    for (std::size_t k : ids) taken[k] = true;
    from = to;
  }
  // The clusters go from left to right, as the page shows them, and a
  // right-to-left cluster's characters backwards: readers of the text layer
  // (pdf.js, poppler) take a line's glyphs in that order and put each
  // right-to-left run back in reading order themselves. Glyphs that went
  // leftwards in reading order lost the spaces between the words in pdf.js.
  std::erase_if(clusters, [](const Cluster& c) { return c.glyphs.empty(); });  // a blank at the end draws nothing
  auto leftOf = [&all](const Cluster& c) {
    double x = all[c.glyphs.front()].glyph.x;
    for (std::size_t k : c.glyphs) x = std::min(x, all[k].glyph.x);
    return x;
  };
  std::stable_sort(clusters.begin(), clusters.end(),
                   [&](const Cluster& a, const Cluster& b) { return leftOf(a) < leftOf(b); });
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    Cluster& c = clusters[i];
    std::sort(c.glyphs.begin(), c.glyphs.end());
    std::vector<Glyph> glyphs;
    for (std::size_t k : c.glyphs) glyphs.push_back(all[k]);
    QString text = c.text;
    if (i > 0 && i + 1 < clusters.size() && isBlank(text) && rightToLeft(clusters[i - 1].text) &&
        rightToLeft(clusters[i + 1].text)) {
      // A space between right-to-left words is drawn as a typographic
      // space of the words' font (an en space), which the PDF keeps with
      // their letters, so that pdf.js takes the run as one and puts its
      // words in reading order: cairo puts a plain space (a Latin
      // character) in the font's Latin subset, and a change of font, or
      // an /ActualText span, ends a run of text in pdf.js. Where the font
      // has none, the gap alone tells the space.
      const QRawFont font = all[clusters[i - 1].glyphs.front()].font;
      if (font == all[clusters[i + 1].glyphs.front()].font) {
        const double x = glyphs.front().glyph.x, y = glyphs.front().glyph.y;
        const auto [blank, character] = blankGlyph(font);
        if (!blank) continue;
        glyphs = {{font, {blank, x, y}}};
        text = QString::fromUcs4(&character, 1);
      }
    }
    if (rightToLeft(text)) {
      QList<uint> ucs4 = text.toUcs4();
      std::reverse(ucs4.begin(), ucs4.end());
      text = QString::fromUcs4(reinterpret_cast<const char32_t*>(ucs4.constData()), ucs4.size());
    }
    addCluster(spans, text, glyphs);
  }
  // Glyphs no grapheme claimed are still drawn.
  for (std::size_t k = 0; k < all.size(); ++k)
    if (!taken[k]) addCluster(spans, QString(), {all[k]});
  return {std::move(spans), false};
}

}  // namespace quorlin::render
