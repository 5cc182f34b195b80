/*
 * Corrects which characters a PDF's fonts report for their glyphs, leaving the drawn pages as they
 * are. needsTextLayerMend decides from the page model whether the work is worthwhile.
 * mendTextLayer then opens the finished PDF with qpdf, runs each font's ToUnicode map through
 * mendCMap and writes the result as a new file.
 */
#include "engine/render/text_layer.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <QList>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <regex>
#include <stdexcept>

namespace quorlin::render {
namespace {

// Covers two adjoining Unicode blocks, CJK Radicals Supplement and Kangxi Radicals.
bool isRadical(char32_t c) { return c >= 0x2E80 && c <= 0x2FDF; }

// The ideograph a radical stands for (its compatibility decomposition), or
// the radical itself when it has none.
char32_t ideographOf(char32_t radical) {
  const QString ideograph = QString::fromUcs4(&radical, 1).normalized(QString::NormalizationForm_KC);
  const auto ucs4 = ideograph.toUcs4();
  // U+2F47 becomes U+65E5. U+2E80 has no decomposition and comes back unchanged, as would anything
  // that expands to several characters.
  return ucs4.size() == 1 ? ucs4.front() : radical;
}

// A ToUnicode CMap with every radical target replaced. Qt writes the
// targets as four hex digits after the code range of each bfrange line.
std::string mendCMap(const std::string& cmap, bool& changed) {
  static const std::regex target("<([0-9A-Fa-f]{4})>");
  std::string out;
  std::size_t lineStart = 0;
  // Each line keeps its newline, and a last line without one is handled too, so unchanged lines
  // are copied byte for byte.
  while (lineStart < cmap.size()) {
    std::size_t lineEnd = cmap.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = cmap.size();
    else ++lineEnd;
    const std::string line = cmap.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd;
    std::string mended;
    std::size_t copied = 0;
    int index = 0;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), target); it != std::sregex_iterator(); ++it, ++index) {
      if (index < 2) continue;  // the range of codes, not what they stand for
      const char32_t c = static_cast<char32_t>(std::stoul((*it)[1].str(), nullptr, 16));
      if (!isRadical(c)) continue;
      const char32_t ideograph = ideographOf(c);
      // A code point above U+FFFF doesn't fit in four hex digits, so such a radical is left alone.
      if (ideograph == c || ideograph > 0xFFFF) continue;
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%04X>", static_cast<unsigned>(ideograph));
      // In "<0010> <0010> <2F47>" the third match starts at 14: the 14 characters before it are
      // copied, "<65E5>" is added and copied moves to 20.
      mended += line.substr(copied, static_cast<std::size_t>(it->position()) - copied) + hex;
      copied = static_cast<std::size_t>(it->position() + it->length());
      changed = true;
    }
    out += copied == 0 ? line : mended + line.substr(copied);
  }
  return out;
}

}  // namespace

bool needsTextLayerMend(const pages::Page& page) {
  // Every character from U+2E80 on starts with a byte from 0xE2 on in UTF-8.
  auto mayHaveIdeographs = [](const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0xE2; });
  };
  // The byte test spares most Latin text the decoding. It also lets through characters such as
  // dashes, so the decoded code points decide. The ranges are wider than the ideographs alone,
  // taking in kana for instance; the cost is at most a needless mend.
  for (const auto& item : page.items)
    if (const auto* t = std::get_if<pages::TextItem>(&item))
      for (const auto& line : t->lines)
        if (mayHaveIdeographs(line))
          for (const char32_t c : QString::fromStdString(line).toUcs4())
            if ((c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || c >= 0x20000) return true;
  return false;
}

// qpdf reads objects from the input while it writes, so the two paths must name different files.
void mendTextLayer(const std::string& in, const std::string& out) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(in.c_str());
    for (QPDFObjectHandle font : pdf.getAllObjects()) {
      if (!font.isDictionary() || !font.getKey("/Type").isNameAndEquals("/Font")) continue;
      QPDFObjectHandle map = font.getKey("/ToUnicode");
      // A font without a ToUnicode entry yields a null object here and is skipped.
      if (!map.isStream()) continue;
      const auto data = map.getStreamData(qpdf_dl_generalized);
      bool changed = false;
      const std::string mended =
          mendCMap(std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()), changed);
      // The new data is plain text, so the old filter and its parameters are replaced by null; the
      // writer compresses the stream again.
      if (changed) map.replaceStreamData(mended, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
    }
    QPDFWriter writer(pdf, out.c_str());
    writer.setStreamDataMode(qpdf_s_compress);
    writer.write();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Cannot mend the text of the PDF: ") + e.what());
  }
}

}  // namespace quorlin::render
