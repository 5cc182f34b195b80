// engine/render/render.h: laid-out pages to PDF and PNG files.
//
// Both draw the page model with QPainter in twips, with the fonts layout
// measured with. PDFs embed their fonts and carry selectable text. Each
// writer leaves a complete file at the path or throws std::runtime_error and
// leaves nothing there (it writes beside the target and renames at the end).
#pragma once

#include <memory>
#include <string>

#include "engine/pages/page_sink.h"
#include "engine/pages/pages.h"

class QPainter;

namespace quorlin::render {

// A PDF drawn through QPdfWriter one page at a time, so that only the page
// in hand is held: open, addPage for each page in order, finish. Destroyed
// without finish() (after a failure), it leaves nothing at the path.
// Threads: one thread, the engine's (Qt's painting is not thread-safe).
class QtPdfWriter {
 public:
  QtPdfWriter();
  ~QtPdfWriter();
  QtPdfWriter(const QtPdfWriter&) = delete;
  QtPdfWriter& operator=(const QtPdfWriter&) = delete;

  // Starts the PDF for `path`, titled with the caption. Throws
  // std::runtime_error when the file cannot be created.
  void open(const std::string& path, const pages::DocumentInfo& info);
  // Draws the next page at its own size. Throws std::runtime_error.
  void addPage(const pages::Page& page);
  // Ends the document (one blank page when none was added), checks that the
  // file is whole, mends its text layer where text_layer.h says so, and puts
  // it at the path. Throws std::runtime_error and leaves nothing there.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The PDF writer as a page sink: the one place that chooses the PDF writer
// for reports, prints and snapshots turned into PDF.
std::unique_ptr<pages::PageSink> pdfSink(const std::string& path);

// Writes every page of `report` to a PDF at `path`, titled with its caption.
void writePdf(const pages::Pages& report, const std::string& path);

// Writes page `pageIndex` (from 0) as a PNG image at `dpi` dots per inch.
// Throws std::out_of_range for a page the report does not have.
void writePng(const pages::Pages& report, int pageIndex, const std::string& path, int dpi = 150);

// Draws one page on a painter whose coordinates are twips.
void paintPage(QPainter& painter, const pages::Page& page);

}  // namespace quorlin::render
