// Which writer serves which output format.
#include "engine/export/export.h"

#include <string_view>

#include "engine/formats/formats.h"

namespace quorlin::exporting {

namespace {

// A pages format's two ways in: the whole model, and the sink it is
// replayed into.
struct PageWriters {
  PagesWriter whole;
  SinkMaker sink;
};

// Tries the format as an OutputTo name first and as a code only when that finds no row. Null means
// an unknown format or one without page writers.
const PageWriters* writersOf(std::string_view format) {
  const formats::ReportFormat* row = formats::byOutputTo(format);
  if (!row) row = formats::byCode(format);
  if (!row) return nullptr;
  // Static, so the pointers returned below stay valid after the call.
  static constexpr PageWriters kRtf{writeRtf, rtfSink}, kHtml{writeHtml, htmlSink},
      kWorkbook{writeReportWorkbook, reportWorkbookSink}, kXlsx{writeReportXlsx, reportXlsxSink};
  switch (row->writer) {
    case formats::Writer::RichText: return &kRtf;
    case formats::Writer::Html: return &kHtml;
    case formats::Writer::ReportWorkbook: return &kWorkbook;
    case formats::Writer::ReportXlsx: return &kXlsx;
    // These formats are listed rather than left to a default, so a compiler that checks enum
    // switches can report a Writer value with no case here.
    case formats::Writer::Pdf:
    case formats::Writer::Snapshot:
    case formats::Writer::RawWorkbook:
    case formats::Writer::RawXlsx:
    case formats::Writer::RawCsv: return nullptr;
  }
  return nullptr;
}

}  // namespace

PagesWriter pagesWriterFor(std::string_view format) {
  const PageWriters* w = writersOf(format);
  return w ? w->whole : nullptr;
}

SinkMaker sinkFor(std::string_view format) {
  const PageWriters* w = writersOf(format);
  return w ? w->sink : nullptr;
}

}  // namespace quorlin::exporting
