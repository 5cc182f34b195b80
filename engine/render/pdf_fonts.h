// engine/render/pdf_fonts.h: the cairo font of a font Qt shaped with
// (internal to engine/render).
//
// The PDF writer takes glyph ids from Qt's shaping and draws them through
// cairo, so both must read the same font file: Qt tells the family and the
// face's own tables, fontconfig lists the files of that family, and the one
// whose 'head' table is the same is the file Qt measured with. cairo is
// given that file without its hinting (unhinted_font.h), read once a process.
#pragma once

#include <cairo.h>

#include <QRawFont>

namespace quorlin::render {

struct PdfFont {
  cairo_font_face_t* face = nullptr;  // owned by the cache; null when unusable
  // Whether the face has outlines, which the PDF embeds with their text.
  bool outlines = false;
  // Whether it is a font of colour bitmaps (engine::GlyphKind): cairo
  // paints each glyph as a picture and keeps no text of it, so the writer
  // lays the text over it itself (pdf_writer.cpp).
  bool colour = false;
};

// The cairo face for `raw`, made bold or slanted the way Qt makes up a face
// the family lacks when `bold` or `italic` is asked for. Faces are cached for
// the life of the process. Throws std::runtime_error when no installed file
// is the one Qt used, or when it is no TrueType or OpenType font. Not thread-safe (like all of the engine's Qt use).
const PdfFont& pdfFontFor(const QRawFont& raw, bool bold, bool italic);

}  // namespace quorlin::render
