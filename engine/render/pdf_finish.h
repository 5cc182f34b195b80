// engine/render/pdf_finish.h: what cairo cannot write into a PDF, added to
// the file it wrote (internal to engine/render).
//
// cairo 1.16 writes the structure tree but no document language and no
// alternative texts, and knows nothing of PDF/A. The PDF writer hands its
// finished file to finishPdf, which reads it with libqpdf and appends those
// as an incremental update: the pages' content is never rewritten, so the
// pages look exactly as cairo drew them, and a long report's update holds
// only the few objects it changes (qpdf reads no more than those).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace quorlin::render {

struct PdfFinish {
  std::string language;                 // a BCP 47 tag for the catalog's /Lang; "" for none
  std::vector<std::string> figureAlts;  // each /Figure element's /Alt, in the tree's depth-first order
  // PDF/A-2b: XMP metadata that says so and repeats the document
  // information, an sRGB output intent (kSrgbProfile), every annotation
  // printable. The fonts are embedded already, as cairo embeds every font.
  bool pdfA = false;
  std::chrono::system_clock::time_point created;  // the document's creation, for its metadata
};

// The ICC profile of the output intent, from Debian's icc-profiles-free.
inline constexpr const char* kSrgbProfile = "/usr/share/color/icc/sRGB.icc";

// Adds to the PDF at `path` what `finish` asks for. Throws
// std::runtime_error with the reason (a file qpdf cannot read, a full disk,
// the sRGB profile missing); the caller then drops the file. Any thread.
void finishPdf(const std::string& path, const PdfFinish& finish);

}  // namespace quorlin::render
