// engine/layout/bands.h: the bands a report prints (internal to engine/layout).
//
// The second layout stage. A band is what one section prints for one row:
// its controls evaluated, formatted, measured and wrapped with Qt's font
// metrics, grown text pushing down what lies below it, the offsets where
// the band may be cut, and the record of what it showed. printBody lists
// the body's bands in print order (report header, group headers, detail,
// group footers, report footer) with the pagination blocks for them.
//
// Threads: single-threaded; text measurement shares engine/text's font
// cache, which is not thread-safe. Locale: none; texts are formatted by
// format.h and value.h, which ignore it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/layout/barcode_items.h"
#include "engine/layout/chart_items.h"
#include "engine/layout/grouping.h"
#include "engine/layout/paginate.h"
#include "engine/layout/row_scope.h"
#include "engine/pages/pages.h"
#include "engine/report/definition.h"
#include "engine/text/warnings.h"

namespace quorlin::engine {

// A [Page]/[Pages] text evaluated again once the page numbers are known.
struct Deferred {
  std::size_t item;
  const Control* control;
  std::size_t row, begin, end;
  std::size_t recordControl;
};

struct Band {
  pages::SectionKind kind = pages::SectionKind::Detail;
  int level = -1;
  const Section* section = nullptr;
  std::vector<pages::Item> items;  // positions relative to the band's top left
  std::vector<Deferred> deferred;
  int height = 0;
  std::vector<int> breaks;
  pages::BandRecord record;
  std::size_t row = kNoRow;
  // Group headers: the title of their outline entry. It is the group's
  // "bookmark" when it has one, else the text of the header's first text
  // box (top to bottom, then left to right) that prints any, else of its
  // first such label, else "(blank)"; on one line.
  std::string outlineTitle;
};

// Where line k of a text item begins, below the item's top, for lines
// `lineSpacing` apart; k = the number of lines gives the last line's bottom.
// Band breaks and the parts of a cut text both place lines by it.
int lineOffset(double lineSpacing, std::size_t k);

// The top and bottom of a path item, for band breaks and page parts.
std::pair<int, int> pathSpan(const pages::PathItem& p);

// Builds bands, keeping the state that runs across them: running sums and
// the last text of each control that hides duplicates.
class BandMaker {
 public:
  // Keeps references to `def`, `rows` and `db` (the charts' database, may
  // be null), which must outlive it. Throws DefinitionError as ChartItems.
  BandMaker(const ReportDefinition& def, ReportRows& rows, RequesterDatabase* db = nullptr);

  // The band section `s` prints for print position `row` (or kNoRow), with
  // aggregates over positions [begin, end). With page numbers 0 (not yet
  // known) texts that show them are deferred; page sections are made with
  // their numbers and add nothing to running sums. Never throws for a
  // failing expression: its control shows "#Error".
  Band make(const Section& s, pages::SectionKind kind, int level, std::size_t row, std::size_t begin,
            std::size_t end, int page = 0, int pages = 0);
  // A group of `level` starts: running sums over a group at or outside it
  // restart, and hidden duplicates show again.
  void startGroup(std::size_t level);
  // Shows the band's deferred texts with the page numbers now known, at the
  // heights the band was measured with.
  void refresh(Band& band, int page, int pageCount);

 private:
  struct Text {
    std::string text;
    Value value;
    bool failed = false;  // the expression failed: `text` is "#Error"
  };
  Text controlText(const Control& c, const Scope& scope, bool runningSums);
  // An image control's picture for this band; null prints it empty (a bad
  // picture in a field is warned of, once for each control).
  std::shared_ptr<const pages::Picture> controlPicture(const Control& c, const Scope& scope);
  std::string linkOf(const Control& c, const Scope& scope);

  const ReportDefinition& def_;
  ReportRows& rows_;
  std::map<const Control*, double> running_;
  std::map<const Control*, int> resetLevel_;
  std::map<const Control*, std::string> lastShown_;
  MissingGlyphWarnings glyphWarnings_;
  BarcodeItems barcodes_;
  // Pictures from fields, one for each distinct picture of the report; the
  // keys view the pictures' own bytes.
  std::unordered_map<std::string_view, std::shared_ptr<const pages::Picture>> fieldPictures_;
  std::set<const Control*> badPictureTold_;
  RefusedLinkWarnings linkWarnings_;
  ChartItems charts_;
};

// The body of a report: bands[i] is printed as blocks[i].
struct Body {
  std::vector<Band> bands;
  std::vector<Block> blocks;
};

// Every band of the body in print order over the rows as `grouping` orders
// them, with what pagination must keep together or repeat.
Body printBody(const ReportDefinition& def, const Grouping& grouping, BandMaker& maker);

}  // namespace quorlin::engine
