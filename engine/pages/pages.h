// engine/pages/pages.h: the laid-out report, the one model every writer reads.
//
// Layout turns a report definition and its rows into Pages; the PDF, snapshot,
// RTF, HTML and spreadsheet writers only read it. Positions and sizes are in
// twips (1/1440 inch), measured from the top-left corner of the paper.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorlin::pages {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

struct Color {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Color&) const = default;
};

struct Font {
  std::string family = "Arial";
  double pointSize = 10.0;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool operator==(const Font&) const = default;
};

enum class HAlign { Left, Center, Right };

// Room between a text box's edge and its text, twips. Layout fits lines into
// the box less these insets and every writer places the text there.
inline constexpr int kTextInsetX = 30;
inline constexpr int kTextInsetY = 15;

// A text box or label as drawn. `lines` are the lines exactly as layout broke
// them to fit rect.width with this font; a writer that reflows may use `text`.
// A number or date too wide for its box is never wrapped: layout fills the
// box with "#" and both `text` and `lines` hold that fill.
struct TextItem {
  Rect rect;
  std::string text;                // UTF-8, the whole formatted value
  std::vector<std::string> lines;  // what layout put on each line
  Font font;
  Color color;
  std::optional<Color> background;
  std::optional<Color> border;
  int borderWidthTwips = 15;  // at least 1: a hairline is the thinnest stroke
  HAlign align = HAlign::Left;
  // The address the text links to (engine/report/hyperlink.h: web or mail,
  // ASCII); empty for none. Each part of a text cut by a page break links.
  std::string hyperlink;
};

struct LineItem {
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  Color color;
  int widthTwips = 15;
};

struct BoxItem {
  Rect rect;
  std::optional<Color> fill;
  std::optional<Color> border;
  int borderWidthTwips = 15;
};

enum class PictureKind { Png, Jpeg, Svg };

// A decoded picture, immutable once made and shared by every item that shows
// it (engine/pictures makes them): the file's bytes as they are, their kind,
// and the size the picture has of its own.
struct Picture {
  PictureKind kind = PictureKind::Png;
  std::string bytes;
  int pixelWidth = 0, pixelHeight = 0;    // raster pixels; an SVG's at 96 per inch
  int widthTwips = 0, heightTwips = 0;    // at the picture's own resolution
};

// A picture as drawn: `rect` is the control's box, `drawn` where the picture
// goes (layout works it out from the size mode; it may reach past the box,
// which clips it). Writers only draw.
struct ImageItem {
  Rect rect;
  Rect drawn;
  std::shared_ptr<const Picture> picture;  // never null
};


struct Point {
  int x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// A polygon (closed: filled and/or outlined) or a polyline (open: stroked
// only), for shapes boxes and lines cannot draw: a chart's wedges and
// series lines. Curves are short straight segments.
struct PathItem {
  std::vector<Point> points;
  bool closed = true;
  std::optional<Color> fill;    // closed paths only
  std::optional<Color> stroke;
  int strokeWidthTwips = 15;
};

using Item = std::variant<TextItem, LineItem, BoxItem, ImageItem, PathItem>;

// A group header printed on a page, as an entry of the document's outline
// (bookmarks). Entries nest by level: one belongs under the nearest entry
// before it, on this page or an earlier one, of a lower level.
struct OutlineEntry {
  int level = 0;      // the group level, 0 the outermost
  std::string title;  // UTF-8
  int y = 0;          // twips from the paper's top: the header's top
};

// What a run of a page's items means to a reader that does not see the
// page (a screen reader, a text reflow): the role the PDF's structure tree
// gives it. Items no mark covers (page headers and footers, rules, boxes)
// are the page's furniture.
enum class Role : std::uint8_t {
  Heading,    // a report or group header's text; `level` 1 for the report's, 2.. for groups
  Paragraph,  // any other text box or label
  Cell,       // a text of a detail band: one cell of the row `row`
  HeaderCell, // a label of a page or group header over a detail column: a cell of the table's header row
  Figure,     // a picture, chart or barcode, described by `alt`
};

struct Mark {
  Role role = Role::Paragraph;
  int level = 1;
  std::uint32_t element = 0;  // one number for each control printed: its items share it
  std::uint32_t row = 0;      // cells: one number for each printed detail band
  std::string alt;        // figures: their alternative text, never empty
  bool operator==(const Mark&) const = default;
};

// Items [first, first + count) of a page are one element with this mark.
struct MarkedItems {
  std::size_t first = 0, count = 0;
  Mark mark;
};

struct Page {
  int widthTwips = 11906;   // A4 portrait
  int heightTwips = 16838;
  std::vector<Item> items;  // in drawing order
  std::vector<OutlineEntry> outline;  // in print order
  std::vector<MarkedItems> marks;  // in item order, never overlapping
};

// A value as the spreadsheet writers need it. Dates are serial numbers:
// days since 1899-12-30, the fraction being the time of day.
struct DateValue {
  double serial = 0;
  bool operator==(const DateValue&) const = default;
};
// A BLOB's bytes, shared rather than copied as the value travels.
struct Bytes {
  std::shared_ptr<const std::string> data;  // never null
  bool operator==(const Bytes& o) const { return *data == *o.data; }
};
using Value = std::variant<std::monostate, double, std::string, DateValue, bool, Bytes>;

enum class SectionKind {
  ReportHeader, PageHeader, GroupHeader, Detail, GroupFooter, PageFooter, ReportFooter
};

// One control of one printed band, in the band's left-to-right order.
struct BandControl {
  std::string name;      // control name from the design
  bool isLabel = false;  // a label: `formatted` is its caption
  Value value;           // the raw value (monostate for labels and Null)
  std::string formatted; // the formatted value (in full, where its box shows "#")
  std::string numberFormat;  // the design's format ("Currency", "Short Date", ...)
  int decimalPlaces = -1;    // the design's decimal places; -1 for the format's own
  int left = 0, width = 0;   // twips within the band, for column matching
  int top = 0, height = 0;   // twips within the band as designed, for lines of a band
  std::string hyperlink;     // as TextItem::hyperlink, for the workbooks' cells
};

// What one band instance showed, in print order across the whole report.
struct BandRecord {
  SectionKind section = SectionKind::Detail;
  int groupLevel = -1;   // for group headers and footers: 0 is the outermost
  int page = 0;          // index into Pages::pages
  std::vector<BandControl> controls;
};

struct Pages {
  std::string reportName;
  std::string caption;  // the report's title, for document metadata
  std::string author;   // the definition's "author", for document metadata; may be empty
  std::vector<Page> pages;
  std::vector<BandRecord> bands;
  // Margins of the design, twips; writers that flow text use them.
  int marginLeft = 1440, marginTop = 1440, marginRight = 1440, marginBottom = 1440;
  // The detail section as designed (page_sink.h's DocumentInfo says more);
  // a model read from a snapshot has none.
  std::vector<BandControl> detailDesign;
  // The document's language (a BCP 47 tag) and whether its PDF is PDF/A-2b;
  // a model read from a snapshot has the defaults.
  std::string language = "en";
  bool pdfA = false;
};

}  // namespace quorlin::pages
