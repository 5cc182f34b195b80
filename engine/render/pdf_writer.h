// engine/render/pdf_writer.h: laid-out pages written as a PDF, one at a time.
//
// Pages are drawn through cairo's PDF surface with the glyphs and positions
// of Qt's shaping (engine/text measures with the same), so every character
// stands where layout measured it. Fonts are embedded as subsets, the text
// layer holds the printed text in reading order, and the document carries
// its metadata, links and an outline. Its structure tree follows the pages'
// marks (pages::Mark): headings, paragraphs, tables of cells and figures
// with their alternative texts, under the document's language. Every PDF Quorlin writes (OutputTo,
// prints through the PDF drivers, snapshots turned into PDF) comes from here.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "engine/pages/pages.h"

namespace quorlin::render {

struct PdfDocumentInfo {
  std::string title;   // the report's caption, else its name
  std::string author;  // "" writes none
  std::chrono::system_clock::time_point created = std::chrono::system_clock::now();
  std::string language = "en";  // a BCP 47 tag for readers; "" writes none
  bool pdfA = false;            // written as PDF/A-2b (pdf_finish.h says what that adds)
};

// One PDF document. Use: open(), then addPage() for each page in order as
// it is ready (with addLink() and addOutlineEntry() for the pages added so
// far), then finish(). The writer holds only what the document's end needs
// (its fonts' glyphs, the outline), never the pages already added, so a
// caller may hand over pages as layout finishes them.
//
// The file appears at the path only when finish() succeeds: until then it
// is written to a temporary file beside it, which destroying an unfinished
// writer removes. Every failure (an unwritable folder, a full disk, a font
// file that cannot be read) throws std::runtime_error naming the path; the
// writer is then unusable. From the second page on, cairo's work on a
// document runs on a thread of its own, a page or a few behind the caller, so a
// failure there (a full disk) is thrown by the caller's next call, at the
// latest by finish(). One writer serves one thread; like all of the
// engine's Qt use, writers run on the thread that owns the QGuiApplication.
class PdfWriter {
 public:
  // The outline's root, the parent of top-level entries.
  static constexpr int kOutlineRoot = 0;

  PdfWriter();
  PdfWriter(const PdfWriter&) = delete;
  PdfWriter& operator=(const PdfWriter&) = delete;
  ~PdfWriter();

  // Starts the document for `path`. Throws when the folder cannot take it;
  // throws std::logic_error when the writer was opened before.
  void open(const std::string& path, const PdfDocumentInfo& info);

  // Draws `page` (read only during the call) as the document's next page,
  // in its own paper size, with what the page model says besides drawing:
  // each text item's hyperlink becomes a link over its rect (addLink), and
  // each of its outline entries an entry (addOutlineEntry) at its y, under
  // the last entry of a lower level. Throws std::logic_error unless open.
  void addPage(const pages::Page& page);

  // Makes `area` (twips from the top-left corner) of the page added last a
  // link to `uri`. Throws std::logic_error when no page was added.
  void addLink(const pages::Rect& area, const std::string& uri);

  // An outline (bookmark) entry under `parent` (kOutlineRoot or an id this
  // returned) that opens page `pageIndex` (from 0, a page added already) at
  // `yTwips` from its top. Returns the entry's id. Throws std::logic_error
  // for a page not added or an unknown parent.
  int addOutlineEntry(const std::string& title, int pageIndex, int yTwips, int parent = kOutlineRoot);

  // Pages added so far.
  int pageCount() const;

  // Ends the document and puts it at the path. A document with no pages
  // gets one blank A4 page, as a PDF needs one. Throws as described above.
  void finish();

 private:
  struct Document;
  std::unique_ptr<Document> doc_;
};

}  // namespace quorlin::render
