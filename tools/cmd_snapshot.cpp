// quorlin snapshot: turns a snapshot file back into PDF or PNG pages.
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/render/render.h"
#include "engine/render/snapshot.h"
#include "tools/command.h"

namespace quorlin::tools {
namespace {

// Converts a snapshot by letting render::readSnapshot push its pages into a sink chosen by the
// output's extension. For .pdf the sink is PageCount around the PDF writer; for .png it is
// PngPages, which writes each wanted page as it arrives. The sinks rely on begin coming before the
// pages, since it brings the page count. run checks the extension before either sink is made, and
// PngPages depends on that when it builds file names.
bool endsWithNoCase(const std::string& s, const std::string& suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    // Only s is lowered, and only in A to Z, so suffix must be passed in lower case.
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

int toInt(const std::string& s, const char* what) {
  try {
    std::size_t used = 0;
    // stoi stops at the first character it cannot use, so used is compared with the length: "12x"
    // gives 12 with used 2 of 3 and is refused. Text without a number and values too large for int
    // throw, and end in the same message. A sign is accepted, so "-3" passes here.
    int v = std::stoi(s, &used);
    if (used == s.size()) return v;
  } catch (const std::exception&) {
  }
  throw std::runtime_error(std::string("snapshot: ") + what + " must be a number, not '" + s + "'");
}

// Passes everything to the PDF writer's sink and keeps the page count.
class PageCount : public pages::PageSink {
 public:
  explicit PageCount(std::unique_ptr<pages::PageSink> to) : to_(std::move(to)) {}
  void begin(const pages::DocumentInfo& info) override {
    // The count is taken from the document's header, not by counting calls to page, so pages() is
    // 0 until begin has run.
    pages_ = info.pageCount;
    to_->begin(info);
  }
  void page(pages::Page&& page) override { to_->page(std::move(page)); }
  void band(pages::BandRecord&& record) override { to_->band(std::move(record)); }
  void finish() override { to_->finish(); }
  std::size_t pages() const { return pages_; }

 private:
  std::unique_ptr<pages::PageSink> to_;
  std::size_t pages_ = 0;
};

// Writes page `page` (from 1) to `out`, or with page 0 every page: one page
// alone as `out`, several as OUT-1.png, OUT-2.png, ... as pdftoppm names them.
class PngPages : public pages::PageSink {
 public:
  PngPages(std::string out, int page, int dpi) : out_(std::move(out)), wanted_(page), dpi_(dpi) {}
  void begin(const pages::DocumentInfo& info) override {
    // one_ is set up from the document info and then reused, holding a single page at a time.
    one_ = pages::emptyPages(info);
    count_ = info.pageCount;
    // Refuses a page outside the document before any PNG is written. Page 0 passes, as it stands
    // for all pages; with 3 pages, 4 and -1 throw.
    if (wanted_ < 0 || static_cast<std::size_t>(wanted_) > count_)
      throw std::out_of_range("The report has no page " + std::to_string(wanted_) + " (it has " +
                              std::to_string(count_) + ").");
  }
  void page(pages::Page&& page) override {
    // Counts skipped pages too, so at_ is the page's number in the document, from 1.
    ++at_;
    if (wanted_ > 0 && at_ != static_cast<std::size_t>(wanted_)) return;
    // Cutting four characters relies on run having checked that the name ends in .png in some
    // case. With 12 pages and "a.PNG", the third becomes "a-3.png".
    const std::string name = wanted_ > 0 || count_ == 1
                                 ? out_
                                 : out_.substr(0, out_.size() - 4) + "-" + std::to_string(at_) + ".png";
    // Replaces the page before, so the one to draw is at index 0 and memory does not grow with the
    // document.
    one_.pages.assign(1, std::move(page));
    render::writePng(one_, 0, name, dpi_);
    std::cout << "wrote " << name << "\n";
  }
  void band(pages::BandRecord&&) override {}
  void finish() override {}

 private:
  std::string out_;
  int wanted_, dpi_;
  pages::Pages one_;
  std::size_t count_ = 0, at_ = 0;
};

int run(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  // Page 0 means every page. Neither value is used when the output is a PDF.
  int page = 0, dpi = 150;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // An option with nothing after it is kept as a positional, which upsets the count: "FILE
    // OUT.png --page" has three and gets the usage text.
    if ((args[i] == "--page" || args[i] == "--dpi") && i + 1 < args.size()) {
      (args[i] == "--page" ? page : dpi) = toInt(args[i + 1], args[i] == "--page" ? "--page" : "--dpi");
      ++i;
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 2)
    throw UsageError("usage: quorlin snapshot FILE OUT.pdf|OUT.png [--page N] [--dpi D]");
  const std::string& out = positional[1];
  const bool pdf = endsWithNoCase(out, ".pdf");
  if (!pdf && !endsWithNoCase(out, ".png")) throw std::runtime_error("snapshot: the output must end in .pdf or .png");
  // Either way the snapshot is read a page at a time, so its length does
  // not bound what can be converted.
  if (pdf) {
    PageCount counted(render::pdfSink(out));
    render::readSnapshot(positional[0], counted);
    std::cout << "wrote " << out << " (" << counted.pages() << (counted.pages() == 1 ? " page)\n" : " pages)\n");
    return 0;
  }
  PngPages png(out, page, dpi);
  render::readSnapshot(positional[0], png);
  return 0;
}

const Registration snapshotCommand({
    "snapshot",
    "  quorlin snapshot FILE OUT.pdf|OUT.png [--page N] [--dpi D]\n"
    "      turn a snapshot back into a PDF, or into PNG pages (OUT-1.png, ... when\n"
    "      it has several pages and no --page is given)",
    run});

}  // namespace
}  // namespace quorlin::tools
