// engine/render/render.h: laid-out pages to PDF and PNG files.
//
// Both draw the page model in twips with the fonts layout measured with: the
// PDF through PdfWriter (pdf_writer.h), the PNG with QPainter. Each
// writer leaves a complete file at the path or throws std::runtime_error and
// leaves nothing there (it writes beside the target and renames at the end).
#pragma once

#include <memory>
#include <string>

#include "engine/pages/page_sink.h"
#include "engine/pages/pages.h"

class QPainter;

namespace quorlin::render {

// The PDF writer (PdfWriter) as a page sink, each page written as it comes:
// the one place that chooses the PDF writer for reports, prints and
// snapshots turned into PDF. The document is titled with the caption (else
// the report's name) and by its author, with its links and outline.
std::unique_ptr<pages::PageSink> pdfSink(const std::string& path);

// Writes every page of `report` to a PDF at `path` through pdfSink.
void writePdf(const pages::Pages& report, const std::string& path);

// Writes page `pageIndex` (from 0) as a PNG image at `dpi` dots per inch.
// Throws std::out_of_range for a page the report does not have.
void writePng(const pages::Pages& report, int pageIndex, const std::string& path, int dpi = 150);

// Draws one page on a painter whose coordinates are twips.
void paintPage(QPainter& painter, const pages::Page& page);

}  // namespace quorlin::render
