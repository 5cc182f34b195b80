#include "engine/render/pdf_fonts.h"

#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

#include "engine/render/unhinted_font.h"
#include "engine/text/text.h"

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

// The file of `family` whose 'head' table is `head`. Qt names a family that
// fontconfig has from two foundries "Family [Foundry]"; fontconfig knows it
// as "Family".
FaceFile findFile(const QString& family, const std::string& head) {
  std::unique_ptr<FcPattern, PatternDeleter> pattern(FcPatternCreate());
  QString plain = family;
  if (const qsizetype open = plain.lastIndexOf(QStringLiteral(" [")); open > 0 && plain.endsWith(QLatin1Char(']')))
    plain.truncate(open);
  const QByteArray name = plain.toUtf8();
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

// A face read from bytes in memory, which FreeType reads as long as the face
// lives. cairo holds a face for as long as it likes (its scaled fonts and
// caches outlive the documents), so the face's cairo font face owns this and
// frees it when cairo lets go; its own FreeType library keeps it apart from
// the order in which the process ends.
struct MemoryFace {
  std::string bytes;
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  MemoryFace() = default;
  MemoryFace(const MemoryFace&) = delete;
  MemoryFace& operator=(const MemoryFace&) = delete;
  ~MemoryFace() {
    if (face) FT_Done_Face(face);
    if (lib) FT_Done_FreeType(lib);
  }
};

const cairo_user_data_key_t kMemoryFaceKey{};

std::optional<std::string> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The cairo face of a whole font file's `bytes`, FreeType loading its
// glyphs with `loadFlags`; null when FreeType refuses them.
cairo_font_face_t* memoryFace(std::string bytes, int loadFlags) {
  auto memory = std::make_unique<MemoryFace>();
  memory->bytes = std::move(bytes);
  if (FT_Init_FreeType(&memory->lib) != 0) return nullptr;
  if (FT_New_Memory_Face(memory->lib, reinterpret_cast<const FT_Byte*>(memory->bytes.data()),
                         static_cast<FT_Long>(memory->bytes.size()), 0, &memory->face) != 0) {
    memory->face = nullptr;
    return nullptr;
  }
  cairo_font_face_t* face = cairo_ft_font_face_create_for_ft_face(memory->face, loadFlags);
  const auto release = [](void* m) { std::unique_ptr<MemoryFace> owned(static_cast<MemoryFace*>(m)); };
  if (cairo_font_face_status(face) != CAIRO_STATUS_SUCCESS ||
      cairo_font_face_set_user_data(face, &kMemoryFaceKey, memory.get(), release) != CAIRO_STATUS_SUCCESS) {
    cairo_font_face_destroy(face);
    return nullptr;
  }
  memory.release();  // now the face's, freed by the callback above
  return face;
}

// The cairo face of `file` without its hinting (unhinted_font.h), or null
// when the file is no plain TrueType file or FreeType refuses the result;
// the caller then has cairo read the file as it is.
cairo_font_face_t* unhintedFace(const FaceFile& file) {
  if (file.index != 0) return nullptr;
  const std::optional<std::string> original = fileBytes(file.file);
  if (!original) return nullptr;
  std::optional<std::string> stripped = unhintedTrueType(*original);
  if (!stripped) return nullptr;
  return memoryFace(std::move(*stripped), 0);
}

// The cairo face of a font of colour bitmaps, which cairo draws in colour
// only when FreeType is told to load them so; null as memoryFace.
cairo_font_face_t* colourFace(const FaceFile& file) {
  if (file.index != 0) return nullptr;
  std::optional<std::string> bytes = fileBytes(file.file);
  return bytes ? memoryFace(std::move(*bytes), FT_LOAD_COLOR) : nullptr;
}

}  // namespace

const PdfFont& pdfFontFor(const QRawFont& raw, bool bold, bool italic) {
  static std::map<std::tuple<QString, QByteArray, bool, bool>, CachedFont> cache;
  const QByteArray head = raw.fontTable("head");
  const auto key = std::make_tuple(raw.familyName(), head, bold, italic);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second.font;
  CachedFont entry;
  // A face with no tables at all is no TrueType or OpenType file (a Type 1
  // or bitmap face, which engine/fonts never picks but Qt's own fallback
  // may): the PDF cannot embed it, and its text would print blank.
  if (head.isEmpty())
    throw std::runtime_error("The font '" + raw.familyName().toStdString() +
                             "' is no TrueType or OpenType font, which is all a PDF can embed; its text would print "
                             "blank.");
  const engine::GlyphKind kind = engine::glyphKind(raw);
  entry.font.outlines = kind == engine::GlyphKind::Outlines;
  entry.font.colour = kind == engine::GlyphKind::ColourBitmaps;
  if (kind != engine::GlyphKind::None) {
    const FaceFile file = findFile(raw.familyName(), head.toStdString());
    entry.face.reset(entry.font.colour ? colourFace(file) : unhintedFace(file));
    if (!entry.face) {
      std::unique_ptr<FcPattern, PatternDeleter> pattern(FcPatternCreate());
      FcPatternAddString(pattern.get(), FC_FILE, reinterpret_cast<const FcChar8*>(file.file.c_str()));
      FcPatternAddInteger(pattern.get(), FC_INDEX, file.index);
      entry.face.reset(cairo_ft_font_face_create_for_pattern(pattern.get()));
    }
    if (cairo_font_face_status(entry.face.get()) != CAIRO_STATUS_SUCCESS)
      throw std::runtime_error("cairo cannot load the font file '" + file.file + "'.");
    // Qt makes up a bold or an oblique face from the regular one when the
    // family has none; the PDF shows the same.
    unsigned synthesize = 0;
    if (bold && !file.bold) synthesize |= CAIRO_FT_SYNTHESIZE_BOLD;
    if (italic && !file.italic) synthesize |= CAIRO_FT_SYNTHESIZE_OBLIQUE;
    // Pictures are not made bold or slanted.
    if (synthesize && !entry.font.colour) cairo_ft_font_face_set_synthesize(entry.face.get(), synthesize);
    entry.font.face = entry.face.get();
  }
  return cache.emplace(key, std::move(entry)).first->second.font;
}

}  // namespace quorlin::render
