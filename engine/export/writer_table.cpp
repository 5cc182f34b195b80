// Which writer serves which output format.
#include "engine/export/export.h"
#include "engine/formats/formats.h"

namespace quorlin::exporting {

PagesWriter pagesWriterFor(std::string_view format) {
  const formats::ReportFormat* row = formats::byOutputTo(format);
  if (!row) row = formats::byCode(format);
  if (!row) return nullptr;
  switch (row->writer) {
    case formats::Writer::RichText: return writeRtf;
    case formats::Writer::Html: return writeHtml;
    case formats::Writer::ReportWorkbook: return writeReportWorkbook;
    case formats::Writer::ReportXlsx: return writeReportXlsx;
    case formats::Writer::Pdf:
    case formats::Writer::Snapshot:
    case formats::Writer::RawWorkbook:
    case formats::Writer::RawXlsx:
    case formats::Writer::RawCsv: return nullptr;
  }
  return nullptr;
}

}  // namespace quorlin::exporting
