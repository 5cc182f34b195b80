/*
 * Turns a barcode control into page items: a background box, then the encoded symbol's modules as
 * boxes and its captions as one-line texts narrowed to fit. append() adds the background before
 * encoding, so an empty or refused value leaves that box and nothing of the symbol. Refusals go
 * through refuse(), whose set of control addresses silences repeats.
 */
#include "engine/layout/barcode_items.h"

#include <algorithm>
#include <cmath>

#include "engine/barcode/barcode.h"
#include "engine/text/text.h"

namespace quorlin::engine {

void BarcodeItems::refuse(const Control& c, const std::string& what) {
  if (!warned_.insert(&c).second) return;
  warn("Report '" + report_ + "': the barcode" + (c.name.empty() ? std::string() : " '" + c.name + "'") + " " + what +
       "; it prints empty, and so does every other value it cannot show in this report.");
}

bool BarcodeItems::append(const Control& c, const std::string& text, std::vector<pages::Item>& items,
                          MissingGlyphWarnings& glyphs) {
  const pages::Rect box{c.left, c.top, c.width, c.height};
  pages::BoxItem background;
  background.rect = box;
  background.fill = c.backColor;
  items.emplace_back(background);
  if (text.empty()) return false;

  const double emTwips = c.font.pointSize * 20;
  barcode::Symbol symbol;
  try {
    // The em goes in as whole twips (10 points are 200), the line spacing as a multiple of that
    // em.
    symbol = barcode::encode(c.symbology, text, box, static_cast<int>(std::lround(emTwips)),
                             metricsFor(c.font).lineSpacing() / emTwips);
  } catch (const barcode::BarcodeError& e) {
    refuse(c, "cannot show \"" + text + "\" as " + std::string(barcode::nameOf(c.symbology)) + " (" + e.what() + ")");
    return false;
  }
  for (const pages::Rect& m : symbol.modules) {
    pages::BoxItem bar;
    bar.rect = m;
    bar.fill = c.foreColor;
    items.emplace_back(bar);
  }
  for (const barcode::Caption& cap : symbol.captions) {
    pages::TextItem t;
    t.rect = cap.rect;
    t.text = cap.text;
    t.lines = {cap.text};
    t.font = c.font;
    t.font.pointSize = std::min(c.font.pointSize, cap.sizeTwips / 20.0);
    // Narrower where the text would not fit between its bars; in half
    // points, so that few sizes reach the font cache.
    const double inner = cap.rect.width - 2.0 * kTextPaddingX;
    const double wide = metricsFor(t.font).width(t.text);
    // At 10 points, with a width of 300 and 200 inside, 10 * 200 / 300 * 2 = 13.33 floors to 13,
    // giving 6.5 points. Without room inside, the size stays.
    if (wide > inner && inner > 0)
      t.font.pointSize = std::max(1.0, std::floor(t.font.pointSize * inner / wide * 2) / 2);
    t.color = c.foreColor;
    t.align = cap.align;
    glyphs.check(c.name, t.font, t.text);
    items.emplace_back(std::move(t));
  }
  return true;
}

}  // namespace quorlin::engine
