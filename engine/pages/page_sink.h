// engine/pages/page_sink.h: where layout hands a report's pages as they are
// finished.
//
// Layout gives each page, and then the records of the bands that begin on
// it, to a PageSink the moment the page is complete, so a writer that is a
// sink writes as it goes and a report of any length is held about one page
// at a time. The page count is known before the first page (layout counts
// the pages in a pass of its own), because [Pages] prints on every page.
// CollectingSink keeps the whole model (pages.h) for the callers that need
// every page at once; replay() hands a whole model to a sink.
//
// Threads: a sink is used by one thread at a time. Ownership: the sink owns
// what it is given (pages and records are moved in).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "engine/pages/pages.h"

namespace quorlin::pages {

// What a writer knows of a report before its first page.
struct DocumentInfo {
  std::string reportName;
  std::string caption;  // the report's title, for document metadata
  std::string author;   // may be empty, for document metadata
  int marginLeft = 1440, marginTop = 1440, marginRight = 1440, marginBottom = 1440;
  std::size_t pageCount = 0;  // exactly as many page() calls follow
  // The detail section's text boxes, labels and barcodes as designed (no
  // values), whether or not any row prints them: the workbooks' columns.
  std::vector<BandControl> detailDesign;
  std::string language = "en";  // BCP 47: the report's own, else its locale's (engine/report/locale.h)
  bool pdfA = false;            // as Pages::pdfA
};

// The document information of a whole model.
inline DocumentInfo documentInfo(const Pages& report) {
  return {report.reportName,  report.caption,     report.author,       report.marginLeft,
          report.marginTop,   report.marginRight, report.marginBottom, report.pages.size(),
          report.detailDesign,    report.language, report.pdfA};
}

// A whole model with `info`'s document information and no pages yet, room
// kept for its pages: the other way of documentInfo.
inline Pages emptyPages(const DocumentInfo& info) {
  Pages report;
  report.reportName = info.reportName;
  report.caption = info.caption;
  report.author = info.author;
  report.language = info.language;
  report.marginLeft = info.marginLeft;
  report.marginTop = info.marginTop;
  report.marginRight = info.marginRight;
  report.marginBottom = info.marginBottom;
  report.detailDesign = info.detailDesign;
  report.language = info.language;
  report.pdfA = info.pdfA;
  report.pages.reserve(info.pageCount);
  return report;
}

// The receiver of one report's pages. Calls come in this order: begin once;
// then for each page in order, page() followed by band() for every band that
// begins on that page, in print order; then finish once. A caller that fails
// part way (a limit, a cancel, a full disk) stops calling and destroys the
// sink without finish(): a sink that writes a file then leaves no file at the
// target. Any call may throw std::runtime_error (the caller stops then too).
class PageSink {
 public:
  virtual ~PageSink() = default;
  virtual void begin(const DocumentInfo& info) = 0;
  virtual void page(Page&& page) = 0;
  virtual void band(BandRecord&& record) = 0;
  virtual void finish() = 0;
};

// Keeps every page and record: the whole model, for tests and windows.
class CollectingSink : public PageSink {
 public:
  void begin(const DocumentInfo& info) override { pages_ = emptyPages(info); }
  void page(Page&& page) override { pages_.pages.push_back(std::move(page)); }
  void band(BandRecord&& record) override { pages_.bands.push_back(std::move(record)); }
  void finish() override {}

  // The model collected so far; take() moves it out.
  const Pages& pages() const { return pages_; }
  Pages take() { return std::move(pages_); }

 private:
  Pages pages_;
};

// Hands a whole model to `sink`, copying it, in the sink's order: a band
// after the page its record names (a record naming no page of the model, as
// a hand-made one may, comes where it stands), every record in its order.
inline void replay(const Pages& report, PageSink& sink) {
  sink.begin(documentInfo(report));
  std::size_t given = 0;
  for (const BandRecord& record : report.bands) {
    const auto upTo = static_cast<std::size_t>(record.page < 0 ? 0 : record.page) + 1;
    for (; given < upTo && given < report.pages.size(); ++given) sink.page(Page(report.pages[given]));
    sink.band(BandRecord(record));
  }
  for (; given < report.pages.size(); ++given) sink.page(Page(report.pages[given]));
  sink.finish();
}

}  // namespace quorlin::pages
