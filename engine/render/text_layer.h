// engine/render/text_layer.h: mends the text layer of the PDFs Qt writes
// (internal to engine/render).
//
// Qt maps each embedded glyph back to the lowest BMP code point the font
// gives it. Noto CJK draws 日 (U+65E5) and the Kangxi radical ⽇ (U+2F47)
// with one glyph, so a reader copying or searching the text would find the
// radical. The mend maps every such radical back to its ideograph.
#pragma once

#include <string>

#include "engine/pages/pages.h"

namespace quorlin::render {

// Whether `page` prints characters whose glyph a font may share with a
// CJK radical (any CJK ideograph), so that its PDF needs mending.
bool needsTextLayerMend(const pages::Page& page);

// Reads the PDF at `in` and writes it to `out` with the ToUnicode maps of
// its fonts mended. Throws std::runtime_error when either file fails.
// Thread-safe on distinct files.
void mendTextLayer(const std::string& in, const std::string& out);

}  // namespace quorlin::render
