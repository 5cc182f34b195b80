#include "engine/fonts/fonts.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace quorlin::engine::fonts {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct Substitution {
  std::vector<std::string> names;     // what reports call it
  std::vector<std::string> families;  // what prints it, best first
};

// The families that print the office's classic names. Each list starts with
// faces of the same widths (Liberation from fonts-liberation2, which the
// package depends on; ghostscript's URW faces from fonts-urw-base35, their
// CFF files, which it recommends), so lines break where the designer saw
// them break. Comic Sans MS has no free face of its widths: a plain sans
// stands in rather than fontconfig's own choice, a script face.
const std::vector<Substitution>& table() {
  static const std::vector<Substitution> kSubstitutes = {
      {{"Arial", "Helvetica", "Arial MT", "MS Sans Serif", "Microsoft Sans Serif"},
       {"Liberation Sans", "Nimbus Sans", "Arimo"}},
      {{"Arial Narrow", "Helvetica Narrow"}, {"Liberation Sans Narrow", "Nimbus Sans Narrow"}},
      {{"Times New Roman", "Times", "Times Roman", "MS Serif"}, {"Liberation Serif", "Nimbus Roman", "Tinos"}},
      {{"Courier New", "Courier"}, {"Liberation Mono", "Nimbus Mono PS", "Cousine"}},
      {{"Palatino", "Palatino Linotype", "Book Antiqua", "Palatino LT"}, {"P052", "TeX Gyre Pagella"}},
      {{"Bookman", "Bookman Old Style", "ITC Bookman"}, {"URW Bookman", "TeX Gyre Bonum"}},
      {{"Century Schoolbook", "New Century Schoolbook"}, {"C059", "TeX Gyre Schola"}},
      {{"Avant Garde", "ITC Avant Garde Gothic", "Century Gothic"}, {"URW Gothic", "TeX Gyre Adventor"}},
      {{"Zapf Chancery", "ITC Zapf Chancery", "Monotype Corsiva"}, {"Z003", "TeX Gyre Chorus"}},
      {{"Symbol"}, {"Standard Symbols PS"}},
      {{"Zapf Dingbats", "ITC Zapf Dingbats", "Dingbats"}, {"D050000L"}},
      {{"Calibri"}, {"Carlito"}},
      {{"Cambria"}, {"Caladea"}},
      {{"Comic Sans MS"}, {"Comic Neue", "Liberation Sans"}},
  };
  return kSubstitutes;
}

struct PatternDeleter {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct FontSetDeleter {
  void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};

std::string stringOf(const FcPattern* font, const char* object, int n = 0) {
  FcChar8* value = nullptr;
  if (FcPatternGetString(font, object, n, &value) != FcResultMatch || !value) return {};
  return reinterpret_cast<const char*>(value);
}

// TrueType or CFF outlines (OpenType's two kinds): what the PDF writer draws
// and embeds. Type 1, bitmap and colour faces are not.
bool embeddable(const FcPattern* font) {
  FcBool outline = FcFalse;
  if (FcPatternGetBool(font, FC_OUTLINE, 0, &outline) != FcResultMatch || !outline) return false;
  FcBool color = FcFalse;
  if (FcPatternGetBool(font, FC_COLOR, 0, &color) == FcResultMatch && color) return false;
  const std::string format = stringOf(font, FC_FONTFORMAT);
  return format == "TrueType" || format == "CFF";
}

// The family name of `font` that is `family` but for case, if it has one
// (fontconfig lists a face's names in several languages).
std::optional<std::string> familyNamed(const FcPattern* font, const std::string& family) {
  const std::string wanted = lower(family);
  for (int n = 0;; ++n) {
    const std::string f = stringOf(font, FC_FAMILY, n);
    if (f.empty()) return std::nullopt;
    if (lower(f) == wanted) return f;
  }
}

// fontconfig's faces for `family` in its order of closeness (the regular
// face first), and of them the first embeddable one, of that very family
// when `exact`.
std::optional<Resolved> firstEmbeddable(const std::string& family, bool exact) {
  std::unique_ptr<FcPattern, PatternDeleter> pattern(FcPatternCreate());
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  std::unique_ptr<FcFontSet, FontSetDeleter> sorted(FcFontSort(nullptr, pattern.get(), FcFalse, nullptr, &result));
  for (int i = 0; sorted && i < sorted->nfont; ++i) {
    const FcPattern* font = sorted->fonts[i];
    if (!embeddable(font)) continue;
    std::optional<std::string> name = familyNamed(font, family);
    if (exact && !name) continue;
    return Resolved{name.value_or(stringOf(font, FC_FAMILY)), stringOf(font, FC_FOUNDRY), stringOf(font, FC_FILE),
                    Resolved::Way::Named};
  }
  return std::nullopt;
}

Resolved find(const std::string& name) {
  if (std::optional<Resolved> r = firstEmbeddable(name, true)) return *r;
  for (const std::string& family : substitutes(name))
    if (std::optional<Resolved> r = firstEmbeddable(family, true)) {
      r->way = Resolved::Way::Substitute;
      return *r;
    }
  if (std::optional<Resolved> r = firstEmbeddable(name, false)) {
    r->way = Resolved::Way::Nearest;
    return *r;
  }
  throw NoEmbeddableFont("No installed font can print '" + name +
                         "' in a PDF: fontconfig finds no TrueType or OpenType "
                         "font (Type 1 fonts cannot be embedded).");
}

}  // namespace

const std::vector<std::string>& substitutes(std::string_view name) {
  static const std::vector<std::string> none;
  const std::string wanted = lower(name);
  for (const Substitution& s : table())
    for (const std::string& n : s.names)
      if (lower(n) == wanted) return s.families;
  return none;
}

const Resolved& resolve(std::string_view name) {
  static std::mutex mutex;
  static std::map<std::string, Resolved, std::less<>> cache;
  std::lock_guard lock(mutex);
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  Resolved r = find(std::string(name));
  return cache.emplace(std::string(name), std::move(r)).first->second;
}

}  // namespace quorlin::engine::fonts
