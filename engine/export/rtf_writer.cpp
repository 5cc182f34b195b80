// Rich Text from laid-out pages.
//
// Text items become table rows: items that share a line of the page become the
// cells of one row, with empty cells for the gaps, so columns line up at
// their twip positions in Word and LibreOffice alike. Every row starts at the
// left margin and ends inside the right one, and cells have no margins of
// their own (the text keeps the layout's inset through paragraph indents), so
// no reader has cause to wrap a row. Rows have exact heights and spacer
// paragraphs of exact line spacing keep the vertical distances, so a report
// page fills one printed page. A filled box with text on it (a band) is the
// shading of the cells it covers, keeping its text in front; lines, borders
// and other boxes are drawing shapes positioned on the page, behind the text;
// pictures are picture shapes in front of it.
// Every report page after the first begins with \page, or with a new section
// where the paper size changes.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "engine/limits/limits.h"
#include "engine/export/export.h"
#include "engine/export/output_file.h"
#include "engine/export/text_encoding.h"
#include "engine/pages/fallback_fonts.h"
#include "engine/pagestore/page_store.h"
#include "engine/pictures/pictures.h"

namespace quorlin::exporting {

namespace {

// The Windows-1252 byte of a code point, 0 when it has none. The document
// declares \ansicpg1252, so a reader that skips \uN shows this byte instead.
unsigned char ansiByte(char32_t c) {
  if (c >= 0xA0 && c <= 0xFF) return static_cast<unsigned char>(c);
  static constexpr struct {
    char16_t cp;
    unsigned char byte;
  } kHigh[] = {{0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86},
               {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C},
               {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95},
               {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B},
               {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F}};
  for (const auto& e : kHigh)
    if (e.cp == c) return e.byte;
  return 0;
}

// What a reader without Unicode shows for a code point: its Windows-1252
// byte, the base letter of a Latin letter with a diacritic that code page
// lacks (o for U+0151), or '?'.
std::string ansiFallback(char32_t c) {
  static constexpr std::string_view kLatinExtendedA =
      "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIiIiIiIiJjKkkLlLlLlLlLlNnNnNnnNnOoOoOoOoRrRrRrSsSsSsSsTtTtTtUuUuUuUu"
      "UuUuWwYyYZzZzZzs";
  if (const unsigned char b = ansiByte(c)) {
    static constexpr char kHex[] = "0123456789abcdef";
    return {'\\', '\'', kHex[b >> 4], kHex[b & 15]};
  }
  if (c >= 0x100 && c < 0x100 + kLatinExtendedA.size()) return std::string(1, kLatinExtendedA[c - 0x100]);
  return "?";
}

}  // namespace

std::string rtfEscape(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  auto unicode = [&out](unsigned unit, const std::string& fallback) {
    const int n = unit > 32767 ? static_cast<int>(unit) - 65536 : static_cast<int>(unit);
    out += "\\u" + std::to_string(n) + fallback;
  };
  for (char32_t c : decodeUtf8(utf8)) {
    if (c == '\\' || c == '{' || c == '}') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out += "\\tab ";
    } else if (c == '\n') {
      out += "\\line ";
    } else if (c < 0x20) {
      // other control characters have no place in a paragraph
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x10000) {
      unicode(c, ansiFallback(c));
    } else {
      const char32_t v = c - 0x10000;
      unicode(0xD800 + (v >> 10), "?");
      unicode(0xDC00 + (v & 0x3FF), "?");
    }
  }
  return out;
}

namespace {

using pages::TextItem;

// The room layout leaves between a text box's edges and its text, twips (the
// renderer draws the PDF with the same insets).
constexpr int kPaddingX = pages::kTextInsetX;
constexpr int kPaddingY = pages::kTextInsetY;
// Room kept below a page's lowest item for the paragraph that breaks the page
// (or ends the document): a reader that found it no room would start a blank
// page. Readers round each row a little, so this is more than its height.
constexpr int kBreakRoom = 40;

struct Margins {
  int left, top, right, bottom;
};

int bottomOf(const pages::Item& item) {
  if (const auto* t = std::get_if<pages::TextItem>(&item)) return t->rect.y + t->rect.height;
  if (const auto* l = std::get_if<pages::LineItem>(&item)) return std::max(l->y1, l->y2);
  if (const auto* p = std::get_if<pages::ImageItem>(&item)) return p->rect.y + p->rect.height;
  if (const auto* p = std::get_if<pages::PathItem>(&item)) {
    int bottom = 0;
    for (const pages::Point& pt : p->points) bottom = std::max(bottom, pt.y);
    return bottom;
  }
  const auto& b = std::get<pages::BoxItem>(item);
  return b.rect.y + b.rect.height;
}

const char* fontClass(const std::string& family) {
  std::string f;
  for (char c : family) f.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (f.find("courier") != std::string::npos || f.find("mono") != std::string::npos ||
      f.find("consol") != std::string::npos)
    return "\\fmodern";
  if (f.find("times") != std::string::npos || f.find("serif") != std::string::npos ||
      f.find("georgia") != std::string::npos || f.find("garamond") != std::string::npos ||
      f.find("roman") != std::string::npos)
    return f.find("sans") != std::string::npos ? "\\fswiss" : "\\froman";
  return "\\fswiss";
}

class RtfDocument {
 public:
  explicit RtfDocument(const pages::DocumentInfo& info)
      : title_(info.caption.empty() ? info.reportName : info.caption),
        author_(info.author),
        margins_{info.marginLeft, info.marginTop, info.marginRight, info.marginBottom} {
    colorIndex({0, 0, 0});
  }

  // Takes in a page before anything is written: the document's head lists
  // every font and colour, and its margins are the design's, narrowed where
  // an item lies outside them, so every item is inside the printable area
  // and no row is pushed onto an extra page.
  void take(const pages::Page& page) {
    if (!first_) first_ = std::make_pair(page.widthTwips, page.heightTwips);
    for (const auto& item : page.items) {
      if (const auto* t = std::get_if<TextItem>(&item)) {
        fontIndex(t->font.family);
        colorIndex(t->color);
        if (t->background) colorIndex(*t->background);
        if (t->border) colorIndex(*t->border);
        margins_.left = std::min(margins_.left, t->rect.x);
        margins_.top = std::min(margins_.top, t->rect.y);
        margins_.right = std::min(margins_.right, page.widthTwips - (t->rect.x + t->rect.width));
        margins_.bottom = std::min(margins_.bottom, page.heightTwips - bottomOf(item) - kBreakRoom);
      } else if (const auto* b = std::get_if<pages::BoxItem>(&item); b && b->fill) {
        colorIndex(*b->fill);  // a band's fill becomes cell shading
      }
    }
  }

  // After every page was taken in: the tables and the document's settings.
  void writeHead(TextOutput& out) {
    margins_.left = std::max(margins_.left, 0);
    margins_.top = std::max(margins_.top, 0);
    margins_.right = std::max(margins_.right, 0);
    margins_.bottom = std::max(margins_.bottom, 0);
    // East Asian text names the face the PDF prints it in; readers would
    // pick one of their own (LibreOffice a serif one).
    cjkFont_ = fontIndex(std::string(pages::kCjkFamily));
    out.write("{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1\n{\\fonttbl");
    for (std::size_t i = 0; i < fonts_.size(); ++i) {
      out.write("{\\f" + std::to_string(i) + fontClass(fonts_[i]) + "\\fcharset0 " + rtfEscape(fonts_[i]) + ";}");
    }
    out.write("}\n{\\colortbl;");
    for (const auto& c : colors_) {
      out.write("\\red" + std::to_string(c.r) + "\\green" + std::to_string(c.g) + "\\blue" + std::to_string(c.b) + ";");
    }
    out.write("}\n");
    out.write("{\\info{\\title " + rtfEscape(title_) + "}" +
              (author_.empty() ? "" : "{\\author " + rtfEscape(author_) + "}") + "}\n");
    const pages::Page blank;
    const auto [width, height] = first_.value_or(std::make_pair(blank.widthTwips, blank.heightTwips));
    out.write("\\paperw" + std::to_string(width) + "\\paperh" + std::to_string(height) +
              "\\margl" + std::to_string(margins_.left) + "\\margr" + std::to_string(margins_.right) + "\\margt" +
              std::to_string(margins_.top) + "\\margb" + std::to_string(margins_.bottom) +
              (width > height ? "\\landscape" : "") +
              "\\viewkind1\\widowctrl0\\ftnbj\n\\sectd\\sbknone\\headery0\\footery0\n");
  }

  // The pages in order, after the head.
  void writeNext(TextOutput& out, const pages::Page& page) {
    engine::limits::checkpoint();
    const bool later = written_ > 0;
    const bool newSize = later && (page.widthTwips != previous_.first || page.heightTwips != previous_.second);
    if (newSize) {
      // A page of another size or orientation starts a section of its own.
      out.write(spacer(1) + "\\sect\\sectd\\sbkpage\\pgwsxn" + std::to_string(page.widthTwips) + "\\pghsxn" +
                std::to_string(page.heightTwips) + "\\marglsxn" + std::to_string(margins_.left) + "\\margrsxn" +
                std::to_string(margins_.right) + "\\margtsxn" + std::to_string(margins_.top) + "\\margbsxn" +
                std::to_string(margins_.bottom) + (page.widthTwips > page.heightTwips ? "\\lndscpsxn" : "") +
                "\\headery0\\footery0\n");
    }
    writePage(out, page, later && !newSize);
    previous_ = {page.widthTwips, page.heightTwips};
    ++written_;
  }

  void writeEnd(TextOutput& out) {
    // A document ends with a paragraph outside any table.
    out.write(spacer(1) + "\\par\n}\n");
  }

 private:
  std::size_t fontIndex(const std::string& family) {
    auto [it, added] = fontIds_.try_emplace(family, fonts_.size());
    if (added) fonts_.push_back(family);
    return it->second;
  }
  std::size_t colorIndex(const pages::Color& c) {
    const unsigned key = (unsigned{c.r} << 16) | (unsigned{c.g} << 8) | c.b;
    auto [it, added] = colorIds_.try_emplace(key, colors_.size() + 1);
    if (added) colors_.push_back(c);
    return it->second;
  }

  // A filled box with text on it: printed as the shading of the table cells
  // it covers, so the text stays in front (readers draw a shape over the
  // cells' text, even one behind the text). The box must hold a text from
  // side to side, its middle line too: a chart's bar or marker that a label
  // only touches stays a shape of its own size, as the cells' shading would
  // notch it or spread it over the label's row.
  static bool isBand(const pages::BoxItem& b, const std::vector<const TextItem*>& texts) {
    if (!b.fill) return false;
    return std::any_of(texts.begin(), texts.end(), [&b](const TextItem* t) {
      const int middle = t->rect.y + t->rect.height / 2;
      return t->rect.x >= b.rect.x && t->rect.x + t->rect.width <= b.rect.x + b.rect.width && middle >= b.rect.y &&
             middle < b.rect.y + b.rect.height;
    });
  }

  static bool overlap(const pages::Rect& a, const pages::Rect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
  }

  // One cell of a row: a text item or a gap, from left to right in page twips.
  struct Cell {
    int left = 0, right = 0;
    const TextItem* item = nullptr;
    std::optional<pages::Color> shade;
  };

  struct Row {
    int top = 0, bottom = 0;
    std::vector<const TextItem*> items;  // left to right
    std::vector<int> left, right;        // each item's cell, overlaps resolved
    std::vector<const pages::BoxItem*> bands;
  };

  // A page as the document flows it: rows of cells, and the texts no row can
  // hold (they overlap a row's items or its height), which float in text
  // boxes at their places in front of the rows.
  struct Flow {
    std::vector<Row> rows;
    std::vector<const TextItem*> floating;
    std::vector<const pages::BoxItem*> bands;  // filled boxes printed as shading
  };

  static std::vector<const TextItem*> textsOf(const pages::Page& page) {
    std::vector<const TextItem*> texts;
    for (const auto& item : page.items) {
      if (const auto* t = std::get_if<TextItem>(&item); t && t->rect.width > 0 && t->rect.height > 0)
        texts.push_back(t);
    }
    std::stable_sort(texts.begin(), texts.end(), [](const TextItem* a, const TextItem* b) {
      return a->rect.y != b->rect.y ? a->rect.y < b->rect.y : a->rect.x < b->rect.x;
    });
    return texts;
  }

  // Where two neighbouring items that overlap sideways part: the one whose
  // text lies away from the overlap gives way (a right-aligned item's text
  // hugs its right edge, a left-aligned item's its left edge).
  static int boundary(const TextItem& a, int aLeft, const TextItem& b, int bRight) {
    const int overlapLeft = b.rect.x, overlapRight = a.rect.x + a.rect.width;
    const int cut = b.align == pages::HAlign::Right  ? overlapRight
                    : a.align == pages::HAlign::Left ? overlapLeft
                                                     : (overlapLeft + overlapRight) / 2;
    return std::clamp(cut, aLeft + 1, bRight - 1);
  }

  // Groups text items into rows: an item joins the open row when it starts in
  // the row's upper half and covers no item of the row sideways (items that
  // merely overlap, as report controls often do, share the row). An item that
  // can neither join the open row nor start below it floats, rather than
  // push the rest of the page down.
  static Flow flowOf(const pages::Page& page) {
    Flow flow;
    std::vector<Row>& rows = flow.rows;
    for (const TextItem* t : textsOf(page)) {
      bool placed = false;
      if (!rows.empty()) {
        Row& row = rows.back();
        const int firstHeight = row.items.front()->rect.height;
        const bool sameLine = t->rect.y < row.top + std::max(firstHeight / 2, 1);
        const bool clash = std::any_of(row.items.begin(), row.items.end(), [t](const TextItem* o) {
          const int tl = t->rect.x, tr = t->rect.x + t->rect.width;
          const int ol = o->rect.x, orr = o->rect.x + o->rect.width;
          return tl < orr && ol < tr && ((tl <= ol && tr >= orr) || (ol <= tl && orr >= tr));
        });
        if (sameLine && !clash) {
          row.items.push_back(t);
          row.bottom = std::max(row.bottom, t->rect.y + t->rect.height);
          placed = true;
        } else if (t->rect.y < row.bottom) {
          flow.floating.push_back(t);
          placed = true;
        }
      }
      if (!placed) rows.push_back({t->rect.y, t->rect.y + t->rect.height, {t}, {}, {}, {}});
    }
    std::vector<const TextItem*> inRows;
    for (const Row& row : rows) inRows.insert(inRows.end(), row.items.begin(), row.items.end());
    for (Row& row : rows) {
      std::sort(row.items.begin(), row.items.end(),
                [](const TextItem* a, const TextItem* b) { return a->rect.x < b->rect.x; });
      for (const TextItem* t : row.items) {
        int left = t->rect.x;
        const int right = t->rect.x + t->rect.width;
        if (!row.right.empty() && row.right.back() > left) {
          left = boundary(*row.items[row.left.size() - 1], row.left.back(), *t, right);
          row.right.back() = left;
        }
        row.left.push_back(left);
        row.right.push_back(right);
      }
    }

    // Bands: a row on a filled box grows to the box's edges, short of its
    // neighbours, so the shading covers what the box covers.
    for (const auto& item : page.items) {
      if (const auto* b = std::get_if<pages::BoxItem>(&item); b && isBand(*b, inRows)) flow.bands.push_back(b);
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      Row& row = rows[i];
      for (const pages::BoxItem* b : flow.bands) {
        if (b->rect.y >= row.bottom || row.top >= b->rect.y + b->rect.height) continue;
        row.bands.push_back(b);
        const int above = i > 0 ? rows[i - 1].bottom : b->rect.y;
        const int below = i + 1 < rows.size() ? rows[i + 1].top : b->rect.y + b->rect.height;
        row.top = std::min(row.top, std::max(b->rect.y, above));
        row.bottom = std::max(row.bottom, std::min(b->rect.y + b->rect.height, below));
      }
    }
    return flow;
  }

  // The cells of a row from the left margin: text items, the gaps between
  // them, and gaps cut where a band begins and ends.
  std::vector<Cell> cellsOf(const Row& row, const pages::Page& page) const {
    const int minX = margins_.left, maxX = page.widthTwips - margins_.right;
    std::vector<int> edges;
    for (const pages::BoxItem* b : row.bands) {
      edges.push_back(std::clamp(b->rect.x, minX, maxX));
      edges.push_back(std::clamp(b->rect.x + b->rect.width, minX, maxX));
    }
    std::vector<Cell> cells;
    auto gap = [&](int from, int to) {
      std::vector<int> cuts = {from};
      for (int e : edges) {
        if (e > from && e < to) cuts.push_back(e);
      }
      std::sort(cuts.begin(), cuts.end());
      cuts.push_back(to);
      for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
        if (cuts[k + 1] > cuts[k]) cells.push_back({cuts[k], cuts[k + 1], nullptr, {}});
      }
    };
    int x = minX;
    for (std::size_t k = 0; k < row.items.size(); ++k) {
      const int left = std::max(row.left[k], x), right = std::min(row.right[k], maxX);
      if (right <= left) continue;
      gap(x, left);
      cells.push_back({left, right, row.items[k], row.items[k]->background});
      x = right;
    }
    // Every row reaches the right margin: LibreOffice widens the last cell
    // of each row of a table to the widest row's edge, which would move a
    // right-aligned or centred text of a shorter row across the page.
    gap(x, std::max(x, maxX));
    if (cells.empty()) cells.push_back({minX, minX + 1, nullptr, {}});  // a row has a cell
    for (Cell& c : cells) {
      if (c.shade) continue;
      const int middle = (c.left + c.right) / 2;
      for (const pages::BoxItem* b : row.bands) {
        if (middle >= b->rect.x && middle < b->rect.x + b->rect.width) c.shade = b->fill;
      }
    }
    // A gap joins its neighbour of the same shading (the text keeps its place
    // through its indents): fewer cells, and no seams across a band.
    std::vector<Cell> merged;
    for (Cell c : cells) {
      if (!merged.empty() && merged.back().shade == c.shade) {
        Cell& prev = merged.back();
        if (!c.item && !(prev.item && prev.item->border)) {
          prev.right = c.right;
          continue;
        }
        if (!prev.item && !c.item->border) {
          c.left = prev.left;
          prev = c;
          continue;
        }
      }
      merged.push_back(c);
    }
    return merged;
  }

  static std::string spacer(int height) {
    return "\\pard\\plain\\fs2\\sb0\\sa0\\sl-" + std::to_string(std::max(height, 1)) + "\\slmult0";
  }

  // The page's lines, boxes and floating texts as shapes positioned on the
  // page. Filled boxes lie behind the text; lines and outlines are in front,
  // so that a band's shading (part of the text) does not hide them.
  std::string shapes(const pages::Page& page, const Flow& flow) {
    std::string out;
    auto bgr = [](const pages::Color& c) { return std::to_string(c.r + c.g * 256 + c.b * 65536); };
    auto prop = [](const char* name, const std::string& value) {
      return std::string("{\\sp{\\sn ") + name + "}{\\sv " + value + "}}";
    };
    auto shape = [&](int x1, int y1, int x2, int y2, const std::string& props, bool front = false) {
      out += "{\\shp{\\*\\shpinst\\shpleft" + std::to_string(std::min(x1, x2)) + "\\shptop" +
             std::to_string(std::min(y1, y2)) + "\\shpright" + std::to_string(std::max(x1, x2)) + "\\shpbottom" +
             std::to_string(std::max(y1, y2)) +
             "\\shpfhdr0\\shpbxpage\\shpbxignore\\shpbypage\\shpbyignore\\shpwr3\\shpwrk0\\shpfblwtxt" +
             (front ? "0" : "1") + "\\shpz" + std::to_string(shapeId_) + "\\shplid" + std::to_string(1025 + shapeId_) +
             props + "}}";
      ++shapeId_;
    };
    for (const auto& item : page.items) {
      if (const auto* l = std::get_if<pages::LineItem>(&item)) {
        std::string props = prop("shapeType", "20") + prop("lineColor", bgr(l->color)) +
                            prop("lineWidth", std::to_string(std::max(l->widthTwips, 1) * 635));
        // A line's box runs top-left to bottom-right unless flipped.
        if ((l->x2 < l->x1) != (l->y2 < l->y1)) props += prop("fFlipH", "1");
        shape(l->x1, l->y1, l->x2, l->y2, props, true);
      } else if (const auto* b = std::get_if<pages::BoxItem>(&item)) {
        // A band's fill is cell shading; only its border remains a shape.
        const bool filled = b->fill && std::find(flow.bands.begin(), flow.bands.end(), b) == flow.bands.end();
        if (!filled && !b->border) continue;
        std::string props = prop("shapeType", "1");
        props += filled ? prop("fillColor", bgr(*b->fill)) + prop("fFilled", "1") : prop("fFilled", "0");
        props += b->border ? prop("lineColor", bgr(*b->border)) +
                                 prop("lineWidth", std::to_string(std::max(b->borderWidthTwips, 1) * 635))
                           : prop("fLine", "0");
        // A box drawn over a band (a chart's bar on its backdrop) goes in
        // front: behind the text it would be behind the band's shading too.
        const bool overBand = std::any_of(flow.bands.begin(), flow.bands.end(),
                                          [b](const pages::BoxItem* band) { return overlap(band->rect, b->rect); });
        shape(b->rect.x, b->rect.y, b->rect.x + b->rect.width, b->rect.y + b->rect.height, props,
              !filled || overBand);
      } else if (const auto* path = std::get_if<pages::PathItem>(&item); path && path->points.size() > 1) {
        // A freeform shape: its vertices within its own box, one move, one
        // run of straight segments, closed or not, then the end.
        int x1 = path->points[0].x, y1 = path->points[0].y, x2 = x1, y2 = y1;
        for (const pages::Point& pt : path->points) {
          x1 = std::min(x1, pt.x);
          y1 = std::min(y1, pt.y);
          x2 = std::max(x2, pt.x);
          y2 = std::max(y2, pt.y);
        }
        std::string vertices = "8;" + std::to_string(path->points.size());
        for (const pages::Point& pt : path->points)
          vertices += ";(" + std::to_string(pt.x - x1) + "," + std::to_string(pt.y - y1) + ")";
        const std::size_t runs = path->points.size() - 1;
        std::string segments = std::string(path->closed ? "2;4" : "2;3") + ";16384;" + std::to_string(runs) +
                               (path->closed ? ";24577" : "") + ";32768";
        std::string props = prop("shapeType", "0") + prop("geoLeft", "0") + prop("geoTop", "0") +
                            prop("geoRight", std::to_string(std::max(1, x2 - x1))) +
                            prop("geoBottom", std::to_string(std::max(1, y2 - y1))) + prop("pVerticies", vertices) +
                            prop("pSegmentInfo", segments);
        const bool filled = path->closed && path->fill;
        props += filled ? prop("fillColor", bgr(*path->fill)) + prop("fFilled", "1") : prop("fFilled", "0");
        props += path->stroke ? prop("lineColor", bgr(*path->stroke)) +
                                    prop("lineWidth", std::to_string(std::max(path->strokeWidthTwips, 1) * 635))
                              : prop("fLine", "0");
        shape(x1, y1, std::max(x2, x1 + 1), std::max(y2, y1 + 1), props, true);
      }
    }
    for (const auto& item : page.items) {
      const auto* p = std::get_if<pages::ImageItem>(&item);
      if (!p) continue;
      pages::Rect shown;
      const std::string pict = picture(*p, shown);
      if (!pict.empty())
        shape(shown.x, shown.y, shown.x + shown.width, shown.y + shown.height,
              prop("shapeType", "75") + prop("fLine", "0") + prop("pib", pict), true);
    }
    for (const TextItem* t : flow.floating) {
      std::string props = prop("shapeType", "202");
      props += t->background ? prop("fillColor", bgr(*t->background)) + prop("fFilled", "1") : prop("fFilled", "0");
      props += t->border ? prop("lineColor", bgr(*t->border)) + prop("lineWidth", std::to_string(t->borderWidthTwips * 635))
                         : prop("fLine", "0");
      for (const char* inset : {"dxTextLeft", "dxTextRight", "dyTextTop", "dyTextBottom"}) props += prop(inset, "0");
      props += "{\\shptxt\\pard" + textParagraph(*t, kPaddingY, kPaddingX, kPaddingX) + "\\par}";
      shape(t->rect.x, t->rect.y, t->rect.x + t->rect.width, t->rect.y + t->rect.height, props, true);
    }
    return out;
  }

  // The picture (\pngblip or \jpegblip) of a picture frame shape, at the
  // size it shows in the control's box, which is `shown`. A picture the box
  // cuts goes as a PNG of the part that shows: LibreOffice takes no
  // \piccrop from a shape's picture and squeezes the whole of it into the
  // box. An SVG goes as a PNG drawn at kSvgDpi for its drawn size. Empty
  // when nothing of it shows.
  static std::string picture(const pages::ImageItem& p, pages::Rect& shown) {
    constexpr int kSvgDpi = 192, kMaxSide = 6000;
    const int left = std::max(p.rect.x, p.drawn.x), top = std::max(p.rect.y, p.drawn.y);
    const int right = std::min(p.rect.x + p.rect.width, p.drawn.x + p.drawn.width);
    const int bottom = std::min(p.rect.y + p.rect.height, p.drawn.y + p.drawn.height);
    if (right <= left || bottom <= top) return {};
    shown = {left, top, right - left, bottom - top};
    const pages::Picture& picture = *p.picture;
    int w = picture.pixelWidth, h = picture.pixelHeight;
    if (picture.kind == pages::PictureKind::Svg) {
      w = std::clamp(static_cast<int>(std::lround(p.drawn.width * kSvgDpi / 1440.0)), 1, kMaxSide);
      h = std::clamp(static_cast<int>(std::lround(p.drawn.height * kSvgDpi / 1440.0)), 1, kMaxSide);
    }
    const bool cut = shown.width != p.drawn.width || shown.height != p.drawn.height;
    bool jpeg = false;
    const std::string bytes = cut ? pictures::bitmapPartBytes(picture, w, h, p.drawn, shown, w, h)
                                  : pictures::bitmapBytes(picture, w, h, jpeg);
    if (bytes.empty()) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2 + bytes.size() / 64 + 1);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      hex += kHex[b >> 4];
      hex += kHex[b & 15];
      if (i % 64 == 63) hex += '\n';
    }
    return std::string("{\\pict") + (jpeg ? "\\jpegblip" : "\\pngblip") + "\\picw" + std::to_string(w) + "\\pich" +
           std::to_string(h) + "\\picwgoal" + std::to_string(shown.width) + "\\pichgoal" +
           std::to_string(shown.height) + "\n" + hex + "}";
  }

  // A text item's paragraph properties and text, after \pard.
  std::string textParagraph(const TextItem& t, int spaceBefore, int indentLeft, int indentRight) {
    const pages::Font& f = t.font;
    // The paragraph runs in the direction of its first letter, as in the PDF.
    // Readers take a right-to-left paragraph's \li as its right indent, so
    // the indents trade places to keep the text where the PDF has it.
    const bool rtl = startsRightToLeft(decodeUtf8(t.text));
    if (rtl) std::swap(indentLeft, indentRight);
    std::string out = std::string("\\plain") + (rtl ? "\\rtlpar" : "\\ltrpar") + "\\sb" + std::to_string(spaceBefore) +
                      "\\sa0\\li" + std::to_string(indentLeft) + "\\ri" + std::to_string(indentRight);
    out += t.align == pages::HAlign::Right ? "\\qr" : t.align == pages::HAlign::Center ? "\\qc" : "\\ql";
    // Arabic and Hebrew take the properties given under \rtlch, the rest
    // those under \ltrch: both get the report's face and size, or readers
    // print right-to-left text at 12 pt.
    const std::string font = std::to_string(fontIndex(f.family));
    const std::string size = std::to_string(std::max(2, static_cast<int>(std::lround(f.pointSize * 2))));
    out += "\\rtlch\\af" + font + "\\afs" + size + (f.bold ? "\\ab" : "") + (f.italic ? "\\ai" : "");
    out += "\\ltrch\\dbch\\af" + std::to_string(cjkFont_) + "\\loch\\f" + font + "\\fs" + size + (f.bold ? "\\b" : "") +
           (f.italic ? "\\i" : "");
    if (f.underline) out += "\\ul";
    out += "\\cf" + std::to_string(colorIndex(t.color)) + " ";
    if (t.hyperlink.empty()) return out + cellText(t);
    // The address is ASCII without quotes or backslashes (hyperlink.h); the
    // field's result keeps the paragraph's character properties.
    return out + "{\\field{\\*\\fldinst{HYPERLINK \"" + rtfEscape(t.hyperlink) + "\"}}{\\fldrslt{" + cellText(t) + "}}}";
  }

  std::string cellText(const TextItem& t) {
    std::string text;
    if (t.lines.empty()) {
      text = rtfEscape(t.text);
    } else {
      for (std::size_t i = 0; i < t.lines.size(); ++i) {
        if (i) text += "\\line ";
        text += rtfEscape(t.lines[i]);
      }
    }
    return text;
  }

  // A row of exact height whose cells sit at the items' twip positions. Cell
  // margins are nil and each text keeps its place through paragraph indents.
  void writeRow(TextOutput& out, const Row& row, const pages::Page& page) {
    const int left = margins_.left;
    std::string def = "\\trowd\\ltrrow\\trgaph0\\trleft0\\trrh-" + std::to_string(row.bottom - row.top) +
                      "\\trpaddl0\\trpaddr0\\trpaddt0\\trpaddb0\\trpaddfl3\\trpaddfr3\\trpaddft3\\trpaddfb3";
    std::string cells;
    for (const Cell& c : cellsOf(row, page)) {
      if (c.shade) def += "\\clcbpat" + std::to_string(colorIndex(*c.shade));
      const TextItem* t = c.item;
      if (t && t->border) {
        // The width as it is: LibreOffice draws \brdrw beyond the 75 twips
        // the RTF specification names, and drops \brdrth borders altogether.
        const std::string b = "\\brdrs\\brdrw" + std::to_string(t->borderWidthTwips) + "\\brdrcf" +
                              std::to_string(colorIndex(*t->border));
        def += "\\clbrdrt" + b + "\\clbrdrl" + b + "\\clbrdrb" + b + "\\clbrdrr" + b;
      }
      def += "\\clvertalt\\cellx" + std::to_string(c.right - left);
      if (!t) {
        cells += "\\pard\\intbl\\plain\\fs2\\cell";
        continue;
      }
      // No inset on a side cut for a neighbour; more where the cell took in a gap.
      const int indentLeft = c.left > t->rect.x ? 0 : t->rect.x - c.left + kPaddingX;
      const int indentRight =
          c.right < t->rect.x + t->rect.width ? 0 : c.right - (t->rect.x + t->rect.width) + kPaddingX;
      cells += "\\pard\\intbl" + textParagraph(*t, t->rect.y - row.top + kPaddingY, indentLeft, indentRight) + "\\cell";
    }
    out.write(def + "\n" + cells + "\n\\row\n");
  }

  void writePage(TextOutput& out, const pages::Page& page, bool breakBefore) {
    int cursor = margins_.top;
    if (breakBefore) {
      // The break's own paragraph is as low as a paragraph can be: readers
      // differ on which side of the break it lands (LibreOffice puts it on
      // both).
      out.write(spacer(1) + "\\page\\par\n");
      cursor += 1;
    }
    const Flow flow = flowOf(page);
    const std::vector<Row>& rows = flow.rows;
    // The page's first paragraph carries its shapes, so they land on this page.
    const int firstTop = rows.empty() ? cursor : rows.front().top;
    out.write(spacer(firstTop - cursor) + shapes(page, flow) + "\\par\n");
    cursor += std::max(firstTop - cursor, 1);
    for (Row row : rows) {
      const int gap = row.top - cursor;
      // A narrow gap goes to the top of the row below (not a band's: its
      // shading would grow), so no paragraph of a twip or two is needed.
      if (gap >= 20 || (gap > 0 && !row.bands.empty())) {
        out.write(spacer(gap) + "\\par\n");
        cursor += gap;
      } else if (gap > 0) {
        row.top = cursor;
      }
      writeRow(out, row, page);
      cursor += row.bottom - row.top;
    }
  }

  std::string title_;
  std::string author_;
  Margins margins_;
  std::optional<std::pair<int, int>> first_;
  std::pair<int, int> previous_;
  std::size_t written_ = 0;
  std::vector<std::string> fonts_;
  std::map<std::string, std::size_t> fontIds_;
  std::size_t cjkFont_ = 0;
  std::vector<pages::Color> colors_;
  std::map<unsigned, std::size_t> colorIds_;
  int shapeId_ = 0;
};

// The head needs every page's fonts, colours and places, so the pages wait
// in a spool beside the file until the last one has come.
class RtfSink : public pages::PageSink {
 public:
  explicit RtfSink(const std::string& path) : out_(path), spool_(path) {}
  void begin(const pages::DocumentInfo& info) override { doc_.emplace(info); }
  void page(pages::Page&& page) override {
    doc_->take(page);
    spool_.put(page);
  }
  void band(pages::BandRecord&&) override {}
  void finish() override {
    doc_->writeHead(out_);
    for (pages::Page page; spool_.next(page);) doc_->writeNext(out_, page);
    doc_->writeEnd(out_);
    out_.commit();
  }

 private:
  TextOutput out_;
  pagestore::PageSpool spool_;
  std::optional<RtfDocument> doc_;
};

}  // namespace

std::unique_ptr<pages::PageSink> rtfSink(const std::string& path) { return std::make_unique<RtfSink>(path); }

void writeRtf(const pages::Pages& report, const std::string& path) { pages::replay(report, *rtfSink(path)); }

}  // namespace quorlin::exporting
