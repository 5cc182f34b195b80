// engine/layout/bands.h: the bands a report prints (internal to engine/layout).
//
// The second layout stage. A band is what one section prints for one row:
// its controls evaluated, formatted, measured and wrapped with Qt's font
// metrics, grown text pushing down what lies below it, the offsets where
// the band may be cut, and the record of what it showed. BodyPrinter makes
// the body's bands in print order (report header, group headers, detail,
// group footers, report footer) with the pagination blocks for them, a row
// at a time, into a Body that holds only the bands not yet done with.
//
// Threads: single-threaded; text measurement shares engine/text's font
// cache, which is not thread-safe. Locale: none; texts are formatted by
// format.h and value.h, which ignore it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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
#include "engine/layout/subreport_items.h"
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
  std::vector<pages::MarkedItems> marks;  // of `items`, by their indices here
  std::vector<Deferred> deferred;
  int height = 0;
  std::vector<int> breaks;
  pages::BandRecord record;
  // The records of the subreports it printed, in print order after its own.
  std::vector<pages::BandRecord> subRecords;
  // Spans (top, bottom) no break may cut: a subreport's bands kept together.
  std::vector<std::pair<int, int>> keep;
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

// Moves an item by (dx, dy) twips, every point of it.
void moveItem(pages::Item& item, int dx, int dy);

// The records of `section`'s text boxes, labels and barcodes as designed,
// without values (a label's caption as its text); none when the section is
// hidden.
std::vector<pages::BandControl> designedControls(const Section& section);

// What every band of a report shares, however many times it is laid out
// (counted, then written, perhaps more than once): each warning is told
// once for the report, and the charts' row sources and the subreports are
// checked once.
struct LayoutShared {
  // Keeps `def` and context.db (the charts' and subreports' database, may
  // be null), which must outlive it. Throws DefinitionError as ChartItems
  // and SubreportItems.
  LayoutShared(const ReportDefinition& def, const SubreportContext& context)
      : db(context.db), glyphs(def.name), links(def.name), barcodes(def.name), charts(def, context.db),
        subreports(def, context) {}

  RequesterDatabase* db;  // where charts and subreports read, or null
  MissingGlyphWarnings glyphs;
  RefusedLinkWarnings links;
  std::set<const Control*> badPictureTold;
  BarcodeItems barcodes;
  ChartItems charts;
  SubreportItems subreports;
  // Marks given so far by every band maker of the layout: each control
  // printed is one element, whichever maker printed it.
  std::uint32_t elements = 0;
};

// Builds bands, keeping the state that runs across them: running sums and
// the last text of each control that hides duplicates.
class BandMaker {
 public:
  // What a band is made for: to be printed, or only to be measured for
  // pagination, which needs its height and breaks but neither its record,
  // its links, its pictures nor the lines of a text that cannot grow and
  // holds one line.
  enum class Purpose { Print, Measure };

  // Keeps references to `def`, `rows` and `shared`, which must outlive it.
  BandMaker(const ReportDefinition& def, ReportRows& rows, LayoutShared& shared, Purpose purpose = Purpose::Print);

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
  // picture in a field is warned of, once for each control). A picture too
  // large to hold throws pictures::PictureTooLarge naming the control.
  std::shared_ptr<const pages::Picture> controlPicture(const Control& c, const Scope& scope);
  std::string linkOf(const Control& c, const Scope& scope);
  // Marks the items of `c` from `firstItem` on (pages::Mark) by what the
  // band is: `figure` describes a picture, chart or barcode whose design
  // gives no altText; empty for texts.
  void markControl(Band& band, const Control& c, std::size_t firstItem, const std::string& figure);

  const ReportDefinition& def_;
  ReportRows& rows_;
  std::map<const Control*, double> running_;
  std::map<const Control*, int> resetLevel_;
  std::map<const Control*, std::string> lastShown_;
  LayoutShared& shared_;
  Purpose purpose_;
  std::uint32_t markedRow_ = 0;  // the current detail band's row number for its cells
  // The labels of the page header and group headers that stand over a
  // detail column (pages::labelsOverColumns): the header rows' cells.
  std::set<const Control*> columnLabels_;
  // Pictures from fields, one for each distinct picture of the report; the
  // keys view the pictures' own bytes.
  std::unordered_map<std::string_view, std::shared_ptr<const pages::Picture>> fieldPictures_;
  // For each section: whether its band measures the same on every row
  // (nothing in it can grow, shrink or hide), and if so the height and
  // breaks its first band measured, which its later bands take as they are.
  struct Measured {
    bool checked = false, sameEveryRow = false, measured = false;
    int height = 0;
    std::vector<int> breaks;
    std::vector<pages::Item> items;  // measuring: the items, the same on every row
  };
  std::unordered_map<const Section*, Measured> measured_;
};

// The bands of a report's body from the first one still needed: band i is
// printed as block i, i counting from the report header. Bands leave from
// the front once placed on their pages.
struct Body {
  std::size_t first = 0;  // the index of bands.front()
  std::deque<Band> bands;
  std::deque<Block> blocks;
  // For a group header that repeats on continued pages: the index of the
  // group's last block, once the group has ended.
  std::map<std::size_t, std::size_t> groupEnd;

  std::size_t size() const { return first + blocks.size(); }
  bool holds(std::size_t i) const { return i >= first && i < size(); }
  Band& band(std::size_t i) { return bands[i - first]; }
  Block& block(std::size_t i) { return blocks[i - first]; }
};

// Walks the rows in print order as `grouping` orders them, opening and
// closing groups, and adds their bands to a Body with what pagination must
// keep together or repeat. Keeps references to all it is given.
class BodyPrinter {
 public:
  // `bodyHeight` is the room for bands on a page (PageFrame::bodyHeight).
  BodyPrinter(const ReportDefinition& def, const Grouping& grouping, BandMaker& maker, Body& body, int bodyHeight);

  // Adds the next bands: the report header, then one row's group headers,
  // detail and group footers, then the report footer. False when all are made.
  bool step();
  // Blocks below this index are final: no later step changes them. A block
  // keeps with the rest of its group until the group ends, or until the
  // group is taller than a page (when keeping it together cannot matter).
  std::size_t settled() const;

 private:
  std::vector<std::size_t> repeatHeadersFor(int throughLevel) const;
  std::size_t addBand(const Section& s, pages::SectionKind kind, int level, std::size_t row, std::size_t begin,
                      std::size_t end, int repeatThrough);
  void keepWithNext(std::size_t block, std::size_t value);

  const ReportDefinition& def_;
  const Grouping& grouping_;
  BandMaker& maker_;
  Body& body_;
  const int bodyHeight_;
  std::size_t next_ = 0;  // the next print position; n + 1 after the footer
  bool started_ = false, done_ = false;
  std::vector<std::size_t> openHeader_, firstBlock_;
  // For each level keeping its whole group together: the height from the
  // group's first block on, and whether that is past a page.
  std::vector<long> groupHeight_;
  std::vector<bool> pastPage_;
};

}  // namespace quorlin::engine
