/*
 * Finds the installed font file behind a font Qt shaped with and turns it into a cairo face. A
 * cache miss compares the 'head' table Qt reports with those of the family's files, opened one by
 * one through FreeType. FreeType serves only to identify the file and its style; cairo then gets
 * the path and face index. The FreeType library and the cache are static objects shared by later
 * calls.
 */
#include "engine/render/pdf_fonts.h"

#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>

namespace quorlin::render {
namespace {

struct FreeTypeLibrary {
  FT_Library lib = nullptr;
  FreeTypeLibrary() {
    if (FT_Init_FreeType(&lib) != 0) throw std::runtime_error("FreeType cannot start.");
  }
  ~FreeTypeLibrary() { FT_Done_FreeType(lib); }
};

// Started on first use; if the constructor throws, the static stays uninitialised and the next
// call tries again.
FT_Library freeType() {
  static FreeTypeLibrary library;
  return library.lib;
}

struct FaceDeleter {
  void operator()(FT_Face f) const { FT_Done_Face(f); }
};
struct PatternDeleter {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct ObjectSetDeleter {
  void operator()(FcObjectSet* s) const { FcObjectSetDestroy(s); }
};
struct FontSetDeleter {
  void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};

// The first load passes no buffer and only asks for the length, the second fills the string.
// Either one failing gives an empty string.
std::string headTable(FT_Face face) {
  FT_ULong length = 0;
  if (FT_Load_Sfnt_Table(face, TTAG_head, 0, nullptr, &length) != 0) return {};
  std::string table(length, '\0');
  if (FT_Load_Sfnt_Table(face, TTAG_head, 0, reinterpret_cast<FT_Byte*>(table.data()), &length) != 0) return {};
  return table;
}

struct FaceFile {
  std::string file;
  int index = 0;
  bool bold = false, italic = false;  // the face's own style
};

// The file of `family` whose 'head' table is `head`.
FaceFile findFile(const QString& family, const std::string& head) {
  // The pattern names the family alone, so files of every style are listed and the 'head'
  // comparison picks among them.
  std::unique_ptr<FcPattern, PatternDeleter> pattern(FcPatternCreate());
  const QByteArray name = family.toUtf8();
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(name.constData()));
  std::unique_ptr<FcObjectSet, ObjectSetDeleter> fields(FcObjectSetBuild(FC_FILE, FC_INDEX, nullptr));
  std::unique_ptr<FcFontSet, FontSetDeleter> found(FcFontList(nullptr, pattern.get(), fields.get()));
  for (int i = 0; found && i < found->nfont; ++i) {
    FcChar8* file = nullptr;
    int index = 0;
    if (FcPatternGetString(found->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
    FcPatternGetInteger(found->fonts[i], FC_INDEX, 0, &index);
    FT_Face raw = nullptr;
    if (FT_New_Face(freeType(), reinterpret_cast<const char*>(file), index, &raw) != 0) continue;
    std::unique_ptr<FT_FaceRec_, FaceDeleter> face(raw);
    if (headTable(face.get()) != head) continue;
    // The path is copied into the result here, before `found`, which owns it, is destroyed.
    return {reinterpret_cast<const char*>(file), index, (face->style_flags & FT_STYLE_FLAG_BOLD) != 0,
            (face->style_flags & FT_STYLE_FLAG_ITALIC) != 0};
  }
  throw std::runtime_error("The font file of '" + family.toStdString() + "' that the text was measured with is not found.");
}

struct FaceDestroyer {
  void operator()(cairo_font_face_t* f) const { cairo_font_face_destroy(f); }
};

struct CachedFont {
  std::unique_ptr<cairo_font_face_t, FaceDestroyer> face;
  PdfFont font;
};

}  // namespace

const PdfFont& pdfFontFor(const QRawFont& raw, bool bold, bool italic) {
  static std::map<std::tuple<QString, QByteArray, bool, bool>, CachedFont> cache;
  const QByteArray head = raw.fontTable("head");
  // The styles are part of the key because the synthesis below depends on them.
  const auto key = std::make_tuple(raw.familyName(), head, bold, italic);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second.font;
  CachedFont entry;
  entry.font.outlines =
      !raw.fontTable("glyf").isEmpty() || !raw.fontTable("CFF ").isEmpty() || !raw.fontTable("CFF2").isEmpty();
  // A font without outlines is cached with a null face and no file search, so it cannot throw
  // here.
  if (entry.font.outlines) {
    const FaceFile file = findFile(raw.familyName(), head.toStdString());
    std::unique_ptr<FcPattern, PatternDeleter> pattern(FcPatternCreate());
    FcPatternAddString(pattern.get(), FC_FILE, reinterpret_cast<const FcChar8*>(file.file.c_str()));
    FcPatternAddInteger(pattern.get(), FC_INDEX, file.index);
    entry.face.reset(cairo_ft_font_face_create_for_pattern(pattern.get()));
    if (cairo_font_face_status(entry.face.get()) != CAIRO_STATUS_SUCCESS)
      throw std::runtime_error("cairo cannot load the font file '" + file.file + "'.");
    // Qt makes up a bold or an oblique face from the regular one when the
    // family has none; the PDF shows the same.
    unsigned synthesize = 0;
    // Only what the file lacks is added: bold and italic asked of a file that is bold but upright
    // gives the oblique flag alone.
    if (bold && !file.bold) synthesize |= CAIRO_FT_SYNTHESIZE_BOLD;
    if (italic && !file.italic) synthesize |= CAIRO_FT_SYNTHESIZE_OBLIQUE;
    if (synthesize) cairo_ft_font_face_set_synthesize(entry.face.get(), synthesize);
    entry.font.face = entry.face.get();
  }
  // Map entries stay in place as others are added, so callers may keep the returned reference. A
  // throw above leaves nothing cached, and the next call searches again.
  return cache.emplace(key, std::move(entry)).first->second.font;
}

}  // namespace quorlin::render
