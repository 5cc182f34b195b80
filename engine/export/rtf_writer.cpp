// Rich Text from laid-out pages.
//
// Text items become table rows: items that share a line of the page become the
// cells of one row, with empty cells for the gaps, so columns line up at
// their twip positions in Word and LibreOffice alike. Rows have exact heights
// and spacer paragraphs of exact line spacing keep the vertical distances, so
// a report page fills one printed page. Lines and boxes are drawing shapes
// positioned on the page. Every report page after the first begins with \page,
// or with a new section where the paper size changes.
#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include "engine/export/export.h"
#include "engine/export/output_file.h"
#include "engine/export/text_encoding.h"

namespace quorlin::exporting {

std::string rtfEscape(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  auto unicode = [&out](unsigned unit) {
    const int n = unit > 32767 ? static_cast<int>(unit) - 65536 : static_cast<int>(unit);
    out += "\\u" + std::to_string(n) + "?";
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
      unicode(c);
    } else {
      const char32_t v = c - 0x10000;
      unicode(0xD800 + (v >> 10));
      unicode(0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

namespace {

using pages::TextItem;

struct Margins {
  int left, top, right, bottom;
};

int bottomOf(const pages::Item& item) {
  if (const auto* t = std::get_if<pages::TextItem>(&item)) return t->rect.y + t->rect.height;
  if (const auto* l = std::get_if<pages::LineItem>(&item)) return std::max(l->y1, l->y2);
  const auto& b = std::get<pages::BoxItem>(item);
  return b.rect.y + b.rect.height;
}

// The design's margins, narrowed where an item lies outside them, so every
// item is inside the printable area and no row is pushed onto an extra page.
Margins effectiveMargins(const pages::Pages& report) {
  Margins m{report.marginLeft, report.marginTop, report.marginRight, report.marginBottom};
  for (const auto& page : report.pages) {
    for (const auto& item : page.items) {
      const auto* t = std::get_if<pages::TextItem>(&item);
      if (!t) continue;
      m.left = std::min(m.left, t->rect.x);
      m.top = std::min(m.top, t->rect.y);
      m.right = std::min(m.right, page.widthTwips - (t->rect.x + t->rect.width));
      m.bottom = std::min(m.bottom, page.heightTwips - bottomOf(item));
    }
  }
  m.left = std::max(m.left, 0);
  m.top = std::max(m.top, 0);
  m.right = std::max(m.right, 0);
  m.bottom = std::max(m.bottom, 0);
  return m;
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
  explicit RtfDocument(const pages::Pages& report) : report_(report), margins_(effectiveMargins(report)) {
    colorIndex({0, 0, 0});
    for (const auto& page : report.pages) {
      for (const auto& item : page.items) {
        if (const auto* t = std::get_if<TextItem>(&item)) {
          fontIndex(t->font.family);
          colorIndex(t->color);
          if (t->background) colorIndex(*t->background);
          if (t->border) colorIndex(*t->border);
        }
      }
    }
  }

  void write(TextOutput& out) {
    out.write("{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1\n{\\fonttbl");
    for (std::size_t i = 0; i < fonts_.size(); ++i) {
      out.write("{\\f" + std::to_string(i) + fontClass(fonts_[i]) + "\\fcharset0 " + rtfEscape(fonts_[i]) + ";}");
    }
    out.write("}\n{\\colortbl;");
    for (const auto& c : colors_) {
      out.write("\\red" + std::to_string(c.r) + "\\green" + std::to_string(c.g) + "\\blue" +
                std::to_string(c.b) + ";");
    }
    out.write("}\n");
    const std::string title = report_.caption.empty() ? report_.reportName : report_.caption;
    out.write("{\\info{\\title " + rtfEscape(title) + "}}\n");
    const pages::Page first = report_.pages.empty() ? pages::Page{} : report_.pages.front();
    out.write("\\paperw" + std::to_string(first.widthTwips) + "\\paperh" + std::to_string(first.heightTwips) +
              "\\margl" + std::to_string(margins_.left) + "\\margr" + std::to_string(margins_.right) +
              "\\margt" + std::to_string(margins_.top) + "\\margb" + std::to_string(margins_.bottom) +
              (first.widthTwips > first.heightTwips ? "\\landscape" : "") +
              "\\viewkind1\\widowctrl0\\ftnbj\n\\sectd\\sbknone\\headery0\\footery0\n");
    for (std::size_t i = 0; i < report_.pages.size(); ++i) {
      const pages::Page& page = report_.pages[i];
      const bool newSize = i > 0 && (page.widthTwips != report_.pages[i - 1].widthTwips ||
                                     page.heightTwips != report_.pages[i - 1].heightTwips);
      if (newSize) {
        // A page of another size or orientation starts a section of its own.
        out.write(spacer(20) + "\\sect\\sectd\\sbkpage\\pgwsxn" + std::to_string(page.widthTwips) + "\\pghsxn" +
                  std::to_string(page.heightTwips) + "\\marglsxn" + std::to_string(margins_.left) + "\\margrsxn" +
                  std::to_string(margins_.right) + "\\margtsxn" + std::to_string(margins_.top) + "\\margbsxn" +
                  std::to_string(margins_.bottom) + (page.widthTwips > page.heightTwips ? "\\lndscpsxn" : "") +
                  "\\headery0\\footery0\n");
      }
      writePage(out, page, i > 0 && !newSize);
    }
    // A document ends with a paragraph outside any table.
    out.write("\\pard\\plain\\fs2\\sl-20\\slmult0\\par\n}\n");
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

  struct Row {
    int top = 0, bottom = 0;
    std::vector<const TextItem*> items;  // left to right
  };

  // Groups text items into rows: an item joins the open row when it starts in
  // the row's upper half and overlaps none of its items sideways.
  static std::vector<Row> rowsOf(const pages::Page& page) {
    std::vector<const TextItem*> texts;
    for (const auto& item : page.items) {
      if (const auto* t = std::get_if<TextItem>(&item); t && t->rect.width > 0 && t->rect.height > 0)
        texts.push_back(t);
    }
    std::stable_sort(texts.begin(), texts.end(), [](const TextItem* a, const TextItem* b) {
      return a->rect.y != b->rect.y ? a->rect.y < b->rect.y : a->rect.x < b->rect.x;
    });
    std::vector<Row> rows;
    for (const TextItem* t : texts) {
      bool placed = false;
      if (!rows.empty()) {
        Row& row = rows.back();
        const int firstHeight = row.items.front()->rect.height;
        const bool sameLine = t->rect.y < row.top + std::max(firstHeight / 2, 1);
        const bool clash = std::any_of(row.items.begin(), row.items.end(), [t](const TextItem* o) {
          return t->rect.x < o->rect.x + o->rect.width && o->rect.x < t->rect.x + t->rect.width;
        });
        if (sameLine && !clash) {
          row.items.push_back(t);
          row.bottom = std::max(row.bottom, t->rect.y + t->rect.height);
          placed = true;
        }
      }
      if (!placed) rows.push_back({t->rect.y, t->rect.y + t->rect.height, {t}});
    }
    for (Row& row : rows) {
      std::sort(row.items.begin(), row.items.end(),
                [](const TextItem* a, const TextItem* b) { return a->rect.x < b->rect.x; });
    }
    return rows;
  }

  static std::string spacer(int height) {
    return "\\pard\\plain\\fs2\\sb0\\sa0\\sl-" + std::to_string(std::max(height, 1)) + "\\slmult0";
  }

  std::string shapes(const pages::Page& page) {
    std::string out;
    auto bgr = [](const pages::Color& c) { return std::to_string(c.r + c.g * 256 + c.b * 65536); };
    auto prop = [](const char* name, const std::string& value) {
      return std::string("{\\sp{\\sn ") + name + "}{\\sv " + value + "}}";
    };
    auto shape = [&](int x1, int y1, int x2, int y2, const std::string& props) {
      out += "{\\shp{\\*\\shpinst\\shpleft" + std::to_string(std::min(x1, x2)) + "\\shptop" +
             std::to_string(std::min(y1, y2)) + "\\shpright" + std::to_string(std::max(x1, x2)) + "\\shpbottom" +
             std::to_string(std::max(y1, y2)) +
             "\\shpfhdr0\\shpbxpage\\shpbxignore\\shpbypage\\shpbyignore\\shpwr3\\shpwrk0\\shpfblwtxt1\\shpz" +
             std::to_string(shapeId_) + "\\shplid" + std::to_string(1025 + shapeId_) + props + "}}";
      ++shapeId_;
    };
    for (const auto& item : page.items) {
      if (const auto* l = std::get_if<pages::LineItem>(&item)) {
        std::string props = prop("shapeType", "20") + prop("lineColor", bgr(l->color)) +
                            prop("lineWidth", std::to_string(std::max(l->widthTwips, 1) * 635));
        // A line's box runs top-left to bottom-right unless flipped.
        if ((l->x2 < l->x1) != (l->y2 < l->y1)) props += prop("fFlipH", "1");
        shape(l->x1, l->y1, l->x2, l->y2, props);
      } else if (const auto* b = std::get_if<pages::BoxItem>(&item)) {
        if (!b->fill && !b->border) continue;
        std::string props = prop("shapeType", "1");
        props += b->fill ? prop("fillColor", bgr(*b->fill)) + prop("fFilled", "1") : prop("fFilled", "0");
        props += b->border ? prop("lineColor", bgr(*b->border)) +
                                 prop("lineWidth", std::to_string(std::max(b->borderWidthTwips, 1) * 635))
                           : prop("fLine", "0");
        shape(b->rect.x, b->rect.y, b->rect.x + b->rect.width, b->rect.y + b->rect.height, props);
      }
    }
    return out;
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

  void writeRow(TextOutput& out, const Row& row) {
    const int left = margins_.left;
    std::string def = "\\trowd\\trgaph0\\trleft" + std::to_string(row.items.front()->rect.x - left) + "\\trrh-" +
                      std::to_string(row.bottom - row.top) +
                      "\\trpaddl0\\trpaddr0\\trpaddt0\\trpaddb0\\trpaddfl3\\trpaddfr3\\trpaddft3\\trpaddfb3";
    std::string cells;
    int x = row.items.front()->rect.x;
    for (const TextItem* t : row.items) {
      if (t->rect.x > x) {
        def += "\\cellx" + std::to_string(t->rect.x - left);
        cells += "\\pard\\intbl\\plain\\fs2\\cell";
        x = t->rect.x;
      }
      if (t->background) def += "\\clcbpat" + std::to_string(colorIndex(*t->background));
      if (t->border) {
        const std::string b = "\\brdrs\\brdrw15\\brdrcf" + std::to_string(colorIndex(*t->border));
        def += "\\clbrdrt" + b + "\\clbrdrl" + b + "\\clbrdrb" + b + "\\clbrdrr" + b;
      }
      x = t->rect.x + t->rect.width;
      def += "\\clvertalt\\cellx" + std::to_string(x - left);
      const pages::Font& f = t->font;
      cells += "\\pard\\intbl\\plain\\sb" + std::to_string(t->rect.y - row.top) + "\\sa0";
      cells += t->align == pages::HAlign::Right ? "\\qr" : t->align == pages::HAlign::Center ? "\\qc" : "\\ql";
      cells += "\\f" + std::to_string(fontIndex(f.family)) + "\\fs" +
               std::to_string(std::max(2, static_cast<int>(std::lround(f.pointSize * 2))));
      if (f.bold) cells += "\\b";
      if (f.italic) cells += "\\i";
      if (f.underline) cells += "\\ul";
      cells += "\\cf" + std::to_string(colorIndex(t->color)) + " " + cellText(*t) + "\\cell";
    }
    out.write(def + "\n" + cells + "\n\\row\n");
  }

  void writePage(TextOutput& out, const pages::Page& page, bool breakBefore) {
    int cursor = margins_.top;
    if (breakBefore) {
      out.write(spacer(20) + "\\page\\par\n");
      cursor += 20;
    }
    const std::vector<Row> rows = rowsOf(page);
    // The page's first paragraph carries its shapes, so they land on this page.
    const int firstTop = rows.empty() ? cursor : rows.front().top;
    out.write(spacer(firstTop - cursor) + shapes(page) + "\\par\n");
    cursor += std::max(firstTop - cursor, 1);
    for (const Row& row : rows) {
      const int gap = row.top - cursor;
      if (gap >= 20) {
        out.write(spacer(gap) + "\\par\n");
        cursor += gap;
      }
      writeRow(out, row);
      cursor += row.bottom - row.top;
    }
  }

  const pages::Pages& report_;
  Margins margins_;
  std::vector<std::string> fonts_;
  std::map<std::string, std::size_t> fontIds_;
  std::vector<pages::Color> colors_;
  std::map<unsigned, std::size_t> colorIds_;
  int shapeId_ = 0;
};

}  // namespace

void writeRtf(const pages::Pages& report, const std::string& path) {
  TextOutput out(path);
  RtfDocument(report).write(out);
  out.commit();
}

}  // namespace quorlin::exporting
