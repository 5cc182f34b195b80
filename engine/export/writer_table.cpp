// Which writer serves which output format.
#include "engine/export/export.h"

#include <memory>
#include <string>
#include <utility>

#include "engine/formats/formats.h"

namespace quorlin::exporting {

namespace {

class WholeModelSink : public pages::CollectingSink {
 public:
  WholeModelSink(PagesWriter writer, std::string path) : writer_(writer), path_(std::move(path)) {}
  void finish() override { writer_(pages(), path_); }

 private:
  PagesWriter writer_;
  std::string path_;
};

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
    case formats::Writer::ReportXlsx: return writeReportXlsx;
    case formats::Writer::Pdf:
    case formats::Writer::Snapshot:
    case formats::Writer::RawWorkbook:
    case formats::Writer::RawXlsx:
    case formats::Writer::RawCsv: return nullptr;
  }
  return nullptr;
}

std::unique_ptr<pages::PageSink> wholeModelSink(PagesWriter writer, const std::string& path) {
  return std::make_unique<WholeModelSink>(writer, path);
}

SinkMaker sinkFor(std::string_view format) {
  const formats::ReportFormat* row = formatOf(format);
  if (!row) return nullptr;
  switch (row->writer) {
    case formats::Writer::RichText: return rtfSink;
    case formats::Writer::Html: return htmlSink;
    case formats::Writer::ReportWorkbook: return reportWorkbookSink;
    case formats::Writer::ReportXlsx: return reportXlsxSink;
    case formats::Writer::Pdf:
    case formats::Writer::Snapshot:
    case formats::Writer::RawWorkbook:
    case formats::Writer::RawXlsx:
    case formats::Writer::RawCsv: return nullptr;
  }
  return nullptr;
}

}  // namespace quorlin::exporting
