// engine/text/text.h: fonts and text measurement in twips, with Qt.
//
// Layout breaks text into lines with these metrics and the renderers draw
// the lines with the same fonts, so what was measured is what is printed.
// Fonts are sized in pixels of one twip each, which keeps metrics the same
// on every paint device (PDF, image) and free of screen hinting.
// Every font falls back through pages::kFallbackFamilies, so every script
// prints, and a text's characters that no installed font can print are
// found here for the warnings of engine/text/warnings.h.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <QFont>
#include <QFontMetricsF>
#include <QRawFont>

#include "engine/pages/pages.h"

namespace quorlin::engine {

// Room between a text box's edge and its text, twips (pages.h states it).
inline constexpr int kTextPaddingX = pages::kTextInsetX;
inline constexpr int kTextPaddingY = pages::kTextInsetY;

// Makes sure a QGuiApplication exists, as Qt needs one for fonts. When none
// exists one is created for the life of the process; with no display and no
// QT_QPA_PLATFORM set it uses the offscreen platform. Throws
// std::runtime_error when only a non-GUI QCoreApplication exists.
void ensureGuiApplication();

// The Qt font for a page-model font, one pixel per twip, with the families
// of pages::kFallbackFamilies after the report's own.
QFont qtFont(const pages::Font& font);

// How the PDF writer shows the glyphs of a face Qt shaped with: as outlines
// (TrueType or CFF), as pictures for a font of colour bitmaps (CBDT, the
// colour emoji), or not at all (a face of neither: its text would be blank).
enum class GlyphKind { None, Outlines, ColourBitmaps };
GlyphKind glyphKind(const QRawFont& raw);

// Whether `utf8` is ASCII without line breaks: a text that TextMetrics::wrap
// gives back as its one line whenever its width fits.
bool isOneAsciiLine(std::string_view utf8);

// Cached metrics of a font (line spacing, ascent, widths), in twips.
class TextMetrics {
 public:
  explicit TextMetrics(const pages::Font& font);
  double lineSpacing() const { return lineSpacing_; }
  double ascent() const { return ascent_; }
  double width(const std::string& utf8) const;
  // Greedy word wrap into lines no wider than `width` twips; words longer
  // than a line are broken between characters; "\n" starts a new line.
  std::vector<std::string> wrap(const std::string& utf8, double width) const;
  // The characters of `utf8` that no installed font draws as an outline, in
  // order of first appearance, each once: they print as empty boxes. Blanks,
  // controls, format characters and variation selectors need no glyph and
  // are never listed.
  std::vector<char32_t> missingGlyphs(const std::string& utf8) const;

 private:
  bool drawable(char32_t c) const;

  QFont font_;
  QFontMetricsF metrics_;
  double lineSpacing_, ascent_;
  mutable std::map<char32_t, bool> drawable_;  // by code point, as found
  // Widths of texts measured before: a report prints the same names,
  // dates and figures again and again, and shaping is most of its layout.
  mutable std::unordered_map<std::string, double> widths_;
};

// The shared metrics of a font (created on first use; not thread-safe, like
// all of the engine's Qt use, which runs on one thread).
const TextMetrics& metricsFor(const pages::Font& font);

// Where line `k` of a laid-out text item stands, in twips: the left end of
// its baseline, its width, and whether it is wider than the box and must be
// cut at it (it then starts at the box's left). Every writer that draws a text item's lines itself (the PDF,
// the PNG pages) places them here, so they agree with each other and with
// the widths layout measured.
struct LinePlace {
  double x = 0, baseline = 0, width = 0;
  bool clip = false;
};
LinePlace placeLine(const pages::TextItem& item, std::size_t k, const TextMetrics& metrics);

}  // namespace quorlin::engine
