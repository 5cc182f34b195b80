#include "engine/text/text.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QRawFont>
#include <QString>
#include <QStringList>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <tuple>

#include "engine/fonts/fonts.h"
#include "engine/pages/fallback_fonts.h"

namespace quorlin::engine {

void ensureGuiApplication() {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
  if (QCoreApplication::instance())
    throw std::runtime_error("The report engine needs a QGuiApplication, but this program created a QCoreApplication.");
  // Without a display Qt would abort; the offscreen platform has real fonts.
  if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "quorlin";
  static char* argv[] = {name, nullptr};
  static std::unique_ptr<QGuiApplication> app = std::make_unique<QGuiApplication>(argc, argv);
}

namespace {

// The Qt family of the installed family a report's family resolves to
// (engine/fonts: "Arial" to "Liberation Sans"). A family list skips a family
// that is not installed instead of substituting it, so the list starts with
// the installed one. Where fontconfig has the family from two foundries (a
// Type 1 and an OpenType copy), Qt tells them apart as "Family [Foundry]":
// that name picks the face engine/fonts chose.
QString installedFamily(const std::string& family) {
  static std::map<std::string, QString> resolved;
  auto it = resolved.find(family);
  if (it == resolved.end()) {
    const fonts::Resolved& r = fonts::resolve(family);
    QString name = QString::fromStdString(r.family);
    const QString qualified = name + " [" + QString::fromStdString(r.foundry) + "]";
    if (!r.foundry.empty() && QFontDatabase::families().contains(qualified, Qt::CaseInsensitive)) name = qualified;
    it = resolved.emplace(family, name).first;
  }
  return it->second;
}

// Characters that take no glyph of their own: blanks, controls, format
// characters (joiners, direction marks) and variation selectors.
bool needsNoGlyph(char32_t c) {
  if ((c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF)) return true;
  switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph: return true;
    default: return false;
  }
}

}  // namespace

QFont qtFont(const pages::Font& f) {
  QStringList families{installedFamily(f.family)};
  for (const std::string_view fallback : pages::kFallbackFamilies)
    families << QString::fromUtf8(fallback.data(), static_cast<qsizetype>(fallback.size()));
  QFont font(families.front());
  font.setFamilies(families);
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(f.pointSize * 20.0))));
  font.setBold(f.bold);
  font.setItalic(f.italic);
  font.setUnderline(f.underline);
  font.setHintingPreference(QFont::PreferNoHinting);
  return font;
}

TextMetrics::TextMetrics(const pages::Font& font)
    : font_(qtFont(font)), metrics_(font_), lineSpacing_(metrics_.lineSpacing()), ascent_(metrics_.ascent()) {}

double TextMetrics::width(const std::string& utf8) const {
  // Bounded, so that a report of ever new texts does not grow it for good;
  // room for the some 80,000 different figures of a large sales report, so
  // that its names and dates are not shaped again each time it fills.
  constexpr std::size_t kMaxRemembered = 1 << 17;
  if (auto it = widths_.find(utf8); it != widths_.end()) return it->second;
  if (widths_.size() >= kMaxRemembered) widths_.clear();
  const double w = metrics_.horizontalAdvance(QString::fromStdString(utf8));
  widths_.emplace(utf8, w);
  return w;
}

GlyphKind glyphKind(const QRawFont& raw) {
  if (!raw.fontTable("glyf").isEmpty() || !raw.fontTable("CFF ").isEmpty() || !raw.fontTable("CFF2").isEmpty())
    return GlyphKind::Outlines;
  if (!raw.fontTable("CBDT").isEmpty()) return GlyphKind::ColourBitmaps;
  return GlyphKind::None;
}

bool isOneAsciiLine(std::string_view utf8) {
  return std::all_of(utf8.begin(), utf8.end(), [](char ch) {
    return static_cast<unsigned char>(ch) < 0x80 && ch != '\n' && ch != '\r';
  });
}

std::vector<std::string> TextMetrics::wrap(const std::string& utf8, double width) const {
  // The common case, one ASCII line that fits, from the remembered widths
  // (ASCII reads back from Qt byte for byte).
  if (isOneAsciiLine(utf8) && this->width(utf8) <= width) return {utf8};
  // One line of any script that fits, measured as the paragraph below
  // would be, from the remembered widths.
  if (utf8.find_first_of("\r\n") == std::string::npos && this->width(utf8) <= width)
    return {QString::fromStdString(utf8).toStdString()};
  std::vector<std::string> out;
  const QString all = QString::fromStdString(utf8);
  const QStringList paragraphs = all.split(QLatin1Char('\n'));
  for (QString para : paragraphs) {
    if (para.endsWith(QLatin1Char('\r'))) para.chop(1);
    if (metrics_.horizontalAdvance(para) <= width) {
      out.push_back(para.toStdString());
      continue;
    }
    QString line;
    int i = 0;
    const int n = static_cast<int>(para.size());
    while (i < n) {
      // The next word with the blanks that follow it.
      int j = i;
      while (j < n && para[j] != QLatin1Char(' ')) ++j;
      while (j < n && para[j] == QLatin1Char(' ')) ++j;
      QString word = para.mid(i, j - i);
      QString candidate = line + word;
      if (metrics_.horizontalAdvance(candidate.trimmed()) <= width || line.isEmpty()) {
        if (!line.isEmpty() || metrics_.horizontalAdvance(word.trimmed()) <= width) {
          line = candidate;
          i = j;
          continue;
        }
        // A word wider than the line: as many characters as fit.
        int k = 1;
        while (k < word.size() && metrics_.horizontalAdvance(word.left(k + 1)) <= width) ++k;
        if (k < word.size() && word[k - 1].isHighSurrogate()) ++k;
        out.push_back(word.left(k).toStdString());
        i += k;
        continue;
      }
      while (line.endsWith(QLatin1Char(' '))) line.chop(1);
      out.push_back(line.toStdString());
      line.clear();
    }
    while (line.endsWith(QLatin1Char(' '))) line.chop(1);
    if (!line.isEmpty() || out.empty()) out.push_back(line.toStdString());
  }
  return out;
}

std::vector<char32_t> TextMetrics::missingGlyphs(const std::string& utf8) const {
  std::vector<char32_t> out;
  // Most texts are plain ASCII, which the report's font has.
  if (std::all_of(utf8.begin(), utf8.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }) &&
      drawable(U'A'))
    return out;
  for (const char32_t c : QString::fromStdString(utf8).toUcs4()) {
    if (needsNoGlyph(c) || drawable(c)) continue;
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  return out;
}

bool TextMetrics::drawable(char32_t c) const {
  auto it = drawable_.find(c);
  if (it != drawable_.end()) return it->second;
  bool ok = metrics_.inFontUcs4(c);
  if (ok) {
    // A font that has the character may have it in a form the PDF cannot
    // show (glyphKind): then it is missing all the same.
    QTextLayout layout(QString::fromUcs4(&c, 1), font_);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    for (const QGlyphRun& run : layout.glyphRuns()) {
      const auto glyphs = run.glyphIndexes();
      if (glyphKind(run.rawFont()) == GlyphKind::None || std::find(glyphs.begin(), glyphs.end(), 0u) != glyphs.end())
        ok = false;
    }
  }
  drawable_.emplace(c, ok);
  return ok;
}

const TextMetrics& metricsFor(const pages::Font& f) {
  // The application first: statics die in reverse order, so it outlives the
  // fonts in the cache.
  ensureGuiApplication();
  static std::map<std::tuple<std::string, double, bool, bool, bool>, std::unique_ptr<TextMetrics>> cache;
  // Texts in a row mostly share a font: the last one found is asked again
  // before the cache, whose key would copy the family.
  static pages::Font lastFont;
  static const TextMetrics* last = nullptr;
  if (last && f == lastFont) return *last;
  auto key = std::make_tuple(f.family, f.pointSize, f.bold, f.italic, f.underline);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, std::make_unique<TextMetrics>(f)).first;
  lastFont = f;
  last = it->second.get();
  return *last;
}

LinePlace placeLine(const pages::TextItem& t, std::size_t k, const TextMetrics& m) {
  LinePlace place;
  const double inner = t.rect.width - 2.0 * kTextPaddingX;
  place.width = m.width(t.lines[k]);
  place.x = t.rect.x + kTextPaddingX;
  if (t.align == pages::HAlign::Right) place.x += inner - place.width;
  else if (t.align == pages::HAlign::Center) place.x += (inner - place.width) / 2;
  place.baseline = t.rect.y + kTextPaddingY + std::ceil(static_cast<double>(k) * m.lineSpacing()) + m.ascent();
  // Text wider than its box is cut at the box, as the designer shows it,
  // from the box's left whatever its alignment.
  place.clip = place.width > inner + 1;
  if (place.clip) place.x = t.rect.x + kTextPaddingX;
  return place;
}

}  // namespace quorlin::engine
