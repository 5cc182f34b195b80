// Which writer serves which output format.
#include "engine/export/export.h"
#include "engine/formats/formats.h"

namespace quorlin::exporting {

namespace {

const formats::ReportFormat* formatOf(std::string_view format) {
  const formats::ReportFormat* row = formats::byOutputTo(format);
  return row ? row : formats::byCode(format);
}

}  // namespace

PagesWriter pagesWriterFor(std::string_view format) {
  const formats::ReportFormat* row = formatOf(format);
  if (!row) return nullptr;
  switch (row->writer) {
    case formats::Writer::RichText: return writeRtf;
    case formats::Writer::Html: return writeHtml;
    case formats::Writer::ReportWorkbook: return writeReportWorkbook;
    case formats::Writer::Pdf:
    case formats::Writer::Snapshot:
    case formats::Writer::RawWorkbook: return nullptr;
  }
  return nullptr;
}

SinkMaker sinkFor(std::string_view format) {
  const formats::ReportFormat* row = formatOf(format);
  if (!row) return nullptr;
  switch (row->writer) {
    case formats::Writer::RichText: return rtfSink;
    case formats::Writer::Html: return htmlSink;
    case formats::Writer::ReportWorkbook: return reportWorkbookSink;
    case formats::Writer::Pdf:
    case formats::Writer::Snapshot:
    case formats::Writer::RawWorkbook: return nullptr;
  }
  return nullptr;
}

}  // namespace quorlin::exporting
