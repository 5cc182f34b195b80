// A font without its hinting, as the PDF writer embeds it: every glyph's
// outline and advance as FreeType reads them from the file unhinted (as
// cairo and PDF viewers do), the hinting tables gone, a damaged file refused.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "engine/render/unhinted_font.h"

namespace quorlin::render {
namespace {

// The format prints the bare path with no newline, so the output can be opened as it is.
// fontconfig answers with its nearest match when the family is missing, and a command that cannot
// start gives an empty string.
std::string fileOf(const std::string& family, const std::string& style) {
  const std::string command = "fc-match -f '%{file}' '" + family + ":style=" + style + "'";
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A path that cannot be opened reads as an empty string, which the tests' size checks then catch.
std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Declared before the faces in the test, so it is destroyed after them: FT_Done_FreeType also ends
// the faces still open.
struct Library {
  FT_Library lib = nullptr;
  Library() { FT_Init_FreeType(&lib); }
  ~Library() { FT_Done_FreeType(lib); }
};
struct FaceDone {
  void operator()(FT_Face f) const { FT_Done_Face(f); }
};
using Face = std::unique_ptr<FT_FaceRec_, FaceDone>;

// FreeType reads from the caller's memory without copying it, so `bytes` must outlive the returned
// face. Null when FreeType cannot open the data.
Face faceOf(FT_Library lib, const std::string& bytes) {
  FT_Face f = nullptr;
  if (FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(bytes.data()), static_cast<FT_Long>(bytes.size()), 0,
                         &f) != 0)
    return nullptr;
  return Face(f);
}

// With a null buffer and a length of 0, FreeType only reports the table's size. The tag needs four
// characters, hence the space in "cvt ".
bool hasTable(FT_Face f, const char* tag) {
  FT_ULong length = 0;
  return FT_Load_Sfnt_Table(f, FT_MAKE_TAG(tag[0], tag[1], tag[2], tag[3]), 0, nullptr, &length) == 0 && length > 0;
}

// The glyph's outline in font units and its advance, as one string.
std::string glyphOf(FT_Face f, FT_UInt g) {
  // Unscaled loading also turns hinting off, so the comparison depends neither on a size nor on
  // the dropped instructions.
  if (FT_Load_Glyph(f, g, FT_LOAD_NO_SCALE) != 0) return "fails";
  const FT_Outline& o = f->glyph->outline;
  std::string s = std::to_string(f->glyph->advance.x) + ":" + std::to_string(o.n_contours) + ":";
  for (int i = 0; i < o.n_contours; ++i) s += std::to_string(o.contours[i]) + ",";
  // The low two bits of a tag tell a point on the curve from the kinds of control point; the
  // higher ones describe drop-out, not shape.
  for (int i = 0; i < o.n_points; ++i)
    s += std::to_string(o.points[i].x) + " " + std::to_string(o.points[i].y) + " " +
         std::to_string(o.tags[i] & 3) + ";";
  return s;
}

TEST(UnhintedFont, KeepsEveryGlyphAndDropsTheHinting) {
  const Library ft;
  // Fonts the shipped reports use, with simple and composite glyphs.
  for (const auto& [family, style] : {std::pair{"Liberation Sans", "Regular"}, {"Liberation Serif", "Bold"},
                                      {"DejaVu Sans", "Book"}}) {
    SCOPED_TRACE(family);
    const std::string original = bytesOf(fileOf(family, style));
    ASSERT_GT(original.size(), 1000u);
    const std::optional<std::string> stripped = unhintedTrueType(original);
    ASSERT_TRUE(stripped);
    EXPECT_LT(stripped->size(), original.size());
    const Face before = faceOf(ft.lib, original), after = faceOf(ft.lib, *stripped);
    ASSERT_TRUE(before && after);
    // Present beforehand, so that its absence below shows a removal.
    EXPECT_TRUE(hasTable(before.get(), "fpgm"));
    for (const auto& hinting : {"fpgm", "prep", "cvt "}) EXPECT_FALSE(hasTable(after.get(), hinting)) << hinting;
    ASSERT_GT(before->num_glyphs, 100);
    ASSERT_EQ(after->num_glyphs, before->num_glyphs);
    EXPECT_STREQ(FT_Get_Postscript_Name(after.get()), FT_Get_Postscript_Name(before.get()));
    // Compared by index, so the glyphs must keep their numbering as well as their count.
    for (FT_UInt g = 0; g < static_cast<FT_UInt>(before->num_glyphs); ++g)
      ASSERT_EQ(glyphOf(after.get(), g), glyphOf(before.get(), g)) << "glyph " << g;
  }
}

TEST(UnhintedFont, RefusesWhatIsNoWholeTrueTypeFile) {
  const std::string font = bytesOf(fileOf("Liberation Sans", "Regular"));
  ASSERT_GT(font.size(), 1000u);
  // Only the four leading bytes change in these copies, so a refusal can rest on nothing but the
  // file's tag.
  std::string collection = font, otto = font;
  collection.replace(0, 4, "ttcf");
  otto.replace(0, 4, "OTTO");
  // The length of 4 is spelled out because the text begins with a zero byte, where a plain C
  // string would end.
  for (const std::string& bad : {std::string(), std::string("\0\1\0\0", 4), font.substr(0, 400),
                                 font.substr(0, font.size() / 2), collection, otto})
    EXPECT_FALSE(unhintedTrueType(bad)) << bad.size();
}

}  // namespace
}  // namespace quorlin::render
