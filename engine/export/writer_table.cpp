// Which writer serves which output format.
#include "engine/export/export.h"

namespace quorlin::exporting {

PagesWriter pagesWriterFor(std::string_view format) {
  struct Entry {
    std::string_view format;
    PagesWriter writer;
  };
  static constexpr Entry kTable[] = {
      {"Rich Text Format (*.rtf)", writeRtf}, {"RTF", writeRtf},
      {"Microsoft Excel (*.xls)", writeReportWorkbook}, {"XLS", writeReportWorkbook},
      {"HTML (*.html)", writeHtml}, {"HTM", writeHtml},
  };
  for (const Entry& e : kTable) {
    if (e.format == format) return e.writer;
  }
  return nullptr;
}

}  // namespace quorlin::exporting
