#include "engine/barcode/barcode.h"

#include <zint.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <new>

namespace quorlin::barcode {
namespace {

struct SymbolDeleter {
  void operator()(zint_symbol* s) const { ZBarcode_Delete(s); }
};
using ZintSymbol = std::unique_ptr<zint_symbol, SymbolDeleter>;

int zintId(Symbology s) {
  switch (s) {
    case Symbology::Code128: return BARCODE_CODE128;
    case Symbology::Ean13: return BARCODE_EANX;
    case Symbology::Qr: return BARCODE_QRCODE;
    case Symbology::DataMatrix: return BARCODE_DATAMATRIX;
  }
  return BARCODE_CODE128;
}

bool isLinear(Symbology s) { return s == Symbology::Code128 || s == Symbology::Ean13; }

// libzint's "Error 284: Invalid character ..." without its number.
std::string reasonOf(const zint_symbol& s) {
  std::string why(s.errtxt);
  if (why.rfind("Error ", 0) == 0 || why.rfind("Warning ", 0) == 0) {
    if (const auto colon = why.find(": "); colon != std::string::npos) why.erase(0, colon + 2);
  }
  return why.empty() ? std::string("libzint refused it") : why;
}

// libzint takes shorter digit strings as EAN-8 or add-ons and pads others
// with zeros: a control that asks for EAN-13 gets EAN-13 or nothing.
void checkEan13(std::string_view value) {
  const bool digits = std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || (value.size() != 12 && value.size() != 13))
    throw BarcodeError("an EAN-13 takes 12 digits, or 13 with its check digit");
}

}  // namespace

std::optional<Symbology> symbologyNamed(std::string_view name) {
  for (const auto& s : kSymbologies) {
    if (s.name.size() == name.size() &&
        std::equal(name.begin(), name.end(), s.name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
      return s.symbology;
  }
  return std::nullopt;
}

std::string_view nameOf(Symbology s) {
  for (const auto& entry : kSymbologies)
    if (entry.symbology == s) return entry.name;
  return {};
}

Symbol encode(Symbology symbology, std::string_view value, const pages::Rect& box, int maxTextTwips,
              double lineSpacing) {
  if (symbology == Symbology::Ean13) checkEan13(value);
  ZintSymbol sym(ZBarcode_Create());
  if (!sym) throw std::bad_alloc();
  sym->symbology = zintId(symbology);
  sym->input_mode = UNICODE_MODE;
  sym->output_options = BARCODE_QUIET_ZONES;
  sym->scale = 0.5f;  // one unit of the vector output is one module
  // Data Matrix would take a long thin rectangle where it is smaller; a
  // control's box is designed for a square.
  if (symbology == Symbology::DataMatrix) sym->option_3 = DM_SQUARE;
  const int rc = ZBarcode_Encode_and_Buffer_Vector(sym.get(), reinterpret_cast<const unsigned char*>(value.data()),
                                                   static_cast<int>(value.size()), 0);
  if (rc >= ZINT_ERROR) throw BarcodeError(reasonOf(*sym));
  const zint_vector* v = sym->vector;
  Symbol out;
  if (!v || v->width <= 0 || v->height <= 0 || box.width <= 0 || box.height <= 0) return out;

  const bool linear = isLinear(symbology);
  const double barHeight = sym->height;  // where ordinary bars end; EAN guard bars reach below
  // The strip a linear code's text needs at module size k.
  auto textSize = [&](double k, double fsize) {
    return std::max(1, std::min(maxTextTwips, static_cast<int>(std::lround(fsize * k))));
  };
  double fsize = 0;
  for (const zint_vector_string* s = v->strings; s; s = s->next) fsize = std::max(fsize, double(s->fsize));
  auto strip = [&](double k) {
    return fsize > 0 ? static_cast<int>(std::ceil(textSize(k, fsize) * lineSpacing)) + 2 * pages::kTextInsetY : 0;
  };

  // Module size: whole twips where the box has room for them.
  double k = linear ? box.width / double(v->width) : std::min(box.width / double(v->width), box.height / double(v->height));
  if (k >= 1) {
    k = std::floor(k);
    // Bars at least 15 modules high above their text: a short box narrows
    // the symbol rather than flattening it to a line.
    constexpr int kMinBarModules = 15;
    while (linear && k > 1 && box.height - strip(k) < kMinBarModules * k) --k;
  }
  const int symbolWidth = static_cast<int>(std::lround(v->width * k));
  const int offX = box.x + (box.width - symbolWidth) / 2;
  int offY = box.y, barsHeight = 0, textHeight = 0;
  if (linear) {
    textHeight = strip(k);
    if (textHeight >= box.height) textHeight = 0;  // no room for the text: bars only
    barsHeight = box.height - textHeight;
    out.bounds = {offX, box.y, symbolWidth, box.height};
  } else {
    const int symbolHeight = static_cast<int>(std::lround(v->height * k));
    offY = box.y + (box.height - symbolHeight) / 2;
    out.bounds = {offX, offY, symbolWidth, symbolHeight};
  }
  const int bottom = box.y + box.height;
  auto xAt = [&](double x) { return offX + static_cast<int>(std::lround(x * k)); };
  // Linear codes stretch their bars to the box; what reaches below the bars
  // (EAN's guard bars) keeps its length in modules.
  auto yAt = [&](double y) {
    if (!linear) return offY + static_cast<int>(std::lround(y * k));
    const double twips = y <= barHeight ? y * barsHeight / barHeight : barsHeight + (y - barHeight) * k;
    return std::min(bottom, offY + static_cast<int>(std::lround(twips)));
  };

  std::vector<std::pair<int, int>> descending;  // [left, right) of bars that reach into the text
  for (const zint_vector_rect* r = v->rectangles; r; r = r->next) {
    if (r->colour != -1) continue;  // only the foreground is drawn: the paper is the light modules
    const int x0 = xAt(r->x), x1 = xAt(r->x + r->width), y0 = yAt(r->y), y1 = yAt(r->y + r->height);
    if (x1 <= x0 || y1 <= y0) continue;
    out.modules.push_back({x0, y0, x1 - x0, y1 - y0});
    if (linear && r->y + r->height > barHeight + 0.01) descending.emplace_back(x0, x1);
  }

  if (!linear || textHeight == 0) return out;
  for (const zint_vector_string* s = v->strings; s; s = s->next) {
    Caption c;
    c.text.assign(reinterpret_cast<const char*>(s->text), static_cast<std::size_t>(std::max(0, s->length)));
    if (c.text.empty()) continue;
    c.sizeTwips = textSize(k, s->fsize);
    // The text's room: from its anchor to the nearest bars that reach down
    // beside it, so no text stands on a bar in any writer.
    const int anchor = xAt(s->x);
    int left = out.bounds.x, right = out.bounds.x + out.bounds.width;
    for (const auto& [l, r] : descending) {
      if (r <= anchor) left = std::max(left, r);
      if (l >= anchor) right = std::min(right, l);
    }
    if (s->halign == 1) {
      c.align = pages::HAlign::Left;
      left = std::max(left, anchor - pages::kTextInsetX);
    } else if (s->halign == 2) {
      c.align = pages::HAlign::Right;
      right = std::min(right, anchor + pages::kTextInsetX);
    } else {
      const int half = std::min(anchor - left, right - anchor);
      left = anchor - half;
      right = anchor + half;
    }
    if (right <= left) continue;
    c.rect = {left, offY + barsHeight, right - left, textHeight};
    out.captions.push_back(std::move(c));
  }
  return out;
}

}  // namespace quorlin::barcode
