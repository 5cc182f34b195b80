// A standalone HTML5 page of laid-out pages.
//
// Each report page is a box of the paper's size in points; text items are
// absolutely positioned inside it and lines and boxes are drawn by one SVG per
// page in twips, so the page looks like the PDF; pictures are img elements
// with data: URLs at their places. Repeated text styles become
// CSS classes. Print CSS gives one report page per printed page.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/limits/limits.h"
#include "decimal/decimal.h"
#include "engine/export/export.h"
#include "engine/export/output_file.h"
#include "engine/export/text_encoding.h"
#include "engine/pages/fallback_fonts.h"
#include "engine/pagestore/page_store.h"
#include "engine/pictures/pictures.h"

namespace quorlin::exporting {

std::string htmlEscape(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 16);
  for (char32_t c : decodeUtf8(utf8)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // Control characters and non-characters are parse errors in HTML.
        if ((c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c < 0xA0) || (c >= 0xFDD0 && c <= 0xFDEF) ||
            (c & 0xFFFE) == 0xFFFE)
          break;
        appendUtf8(out, c);
    }
  }
  return out;
}

namespace {

std::string pt(int twips) {
  std::string s = decimal::fixed(twips / 20.0, 2) + "pt";
  // 12.50pt -> 12.5pt, 12.00pt -> 12pt
  while (s.size() > 3 && s[s.size() - 3] == '0') s.erase(s.size() - 3, 1);
  if (s.size() > 3 && s[s.size() - 3] == '.') s.erase(s.size() - 3, 1);
  return s;
}

std::string hex(const pages::Color& c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

std::string cssFamily(const std::string& family) {
  std::string name;
  for (char c : family) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '-' || c == '_') name.push_back(c);
  }
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  const char* generic = "sans-serif";
  if (lower.find("courier") != std::string::npos || lower.find("mono") != std::string::npos) generic = "monospace";
  else if ((lower.find("times") != std::string::npos || lower.find("serif") != std::string::npos ||
            lower.find("georgia") != std::string::npos) && lower.find("sans") == std::string::npos)
    generic = "serif";
  // The PDF's fallbacks, so that every script prints in the same faces.
  std::string fallbacks;
  for (const std::string_view f : pages::kFallbackFamilies) fallbacks += "'" + std::string(f) + "', ";
  return (name.empty() ? "" : "'" + name + "', ") + fallbacks + generic;
}

// The look of a text item, shared by many items.
std::string textStyle(const pages::TextItem& t) {
  const std::string size = decimal::fixed(t.font.pointSize, 1) + "pt";
  std::string css = std::string("font:") + (t.font.italic ? "italic " : "") + (t.font.bold ? "bold " : "") + size +
                    "/1.15 " + cssFamily(t.font.family) + ";color:" + hex(t.color);
  if (t.font.underline) css += ";text-decoration:underline";
  if (t.align == pages::HAlign::Right) css += ";text-align:right";
  else if (t.align == pages::HAlign::Center) css += ";text-align:center";
  if (t.background) css += ";background:" + hex(*t.background);
  // The layout's insets keep neighbouring texts apart as on the PDF; a border
  // (inside the box, as on the PDF) takes its width out of them.
  const int border = t.border ? t.borderWidthTwips : 0;
  if (t.border) css += ";border:" + pt(border) + " solid " + hex(*t.border);
  css += ";padding:" + pt(std::max(0, pages::kTextInsetY - border)) + " " + pt(std::max(0, pages::kTextInsetX - border));
  return css;
}

// The page's head holds a class for every text style, which only the last
// page completes: the pages' HTML waits in a spool beside the file, in the
// order written, while the styles are numbered as they first appear.
class HtmlSink : public pages::PageSink {
 public:
  explicit HtmlSink(const std::string& path) : out_(path), body_(path) {}

  void begin(const pages::DocumentInfo& info) override {
    title_ = info.caption.empty() ? info.reportName : info.caption;
    if (title_.empty()) title_ = "Report";
    language_ = info.language;
  }
  void page(pages::Page&& page) override {
    engine::limits::checkpoint();
    if (!first_) first_ = std::make_pair(page.widthTwips, page.heightTwips);
    body_.write(pageHtml(page));
  }
  void band(pages::BandRecord&&) override {}

  void finish() override {
    const pages::Page blank;
    const auto [width, height] = first_.value_or(std::make_pair(blank.widthTwips, blank.heightTwips));
    // The language of the report's locale (locale.h), for readers and hyphenation.
    out_.write("<!DOCTYPE html>\n<html lang=\"" + htmlEscape(language_) + "\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
               htmlEscape(title_) +
              "</title>\n<style>\n@page { size: " + pt(width) + " " + pt(height) +
              "; margin: 0; }\n"
              "html { background: #d8d8d8; }\n"
              "body { margin: 0; padding: 12pt 0; }\n"
              ".page { position: relative; overflow: hidden; background: #fff; margin: 0 auto 12pt;"
              " box-shadow: 0 1pt 4pt rgba(0,0,0,.35); break-after: page; page-break-after: always; }\n"
              ".page:last-child { break-after: auto; page-break-after: auto; }\n"
              ".page svg { position: absolute; left: 0; top: 0; }\n"
              ".i { position: absolute; overflow: hidden; }\n"
              ".i img { position: absolute; display: block; max-width: none; }\n"
              // Each line runs in the direction of its first letter, as in the
              // PDF, and keeps the side it is aligned to whatever that is.
              ".t { position: absolute; box-sizing: border-box; white-space: pre; margin: 0;"
              " unicode-bidi: plaintext; text-align: left; }\n"
              // A link looks as the PDF prints its text.
              ".t a { color: inherit; text-decoration: inherit; }\n"
              "@media print { html { background: none; } body { padding: 0; }"
              " .page { margin: 0; box-shadow: none; } }\n");
    std::vector<const std::pair<const std::string, std::string>*> byName(classes_.size());
    for (const auto& entry : classes_) byName[std::stoul(entry.second.substr(1))] = &entry;
    for (const auto* entry : byName) out_.write("." + entry->second + " { " + entry->first + "; }\n");
    out_.write("</style>\n</head>\n<body>\n");
    body_.rewind();
    std::string chunk(1 << 16, '\0');
    while (const std::size_t n = body_.read(chunk.data(), chunk.size())) out_.write({chunk.data(), n});
    out_.write("</body>\n</html>\n");
    out_.commit();
  }

 private:
  const std::string& classOf(const pages::TextItem& t) {
    return classes_.try_emplace(textStyle(t), "s" + std::to_string(classes_.size())).first->second;
  }

  std::string pageHtml(const pages::Page& page) {
    std::string html = "<div class=\"page\" style=\"width:" + pt(page.widthTwips) + ";height:" +
                       pt(page.heightTwips) + "\">\n";
    std::string svg;
    for (const auto& item : page.items) {
      if (const auto* l = std::get_if<pages::LineItem>(&item)) {
        svg += "<line x1=\"" + std::to_string(l->x1) + "\" y1=\"" + std::to_string(l->y1) + "\" x2=\"" +
               std::to_string(l->x2) + "\" y2=\"" + std::to_string(l->y2) + "\" stroke=\"" + hex(l->color) +
               "\" stroke-width=\"" + std::to_string(std::max(l->widthTwips, 1)) + "\"/>\n";
      } else if (const auto* b = std::get_if<pages::BoxItem>(&item)) {
        if (!b->fill && !b->border) continue;
        svg += "<rect x=\"" + std::to_string(b->rect.x) + "\" y=\"" + std::to_string(b->rect.y) + "\" width=\"" +
               std::to_string(b->rect.width) + "\" height=\"" + std::to_string(b->rect.height) + "\" fill=\"" +
               (b->fill ? hex(*b->fill) : "none") + "\"";
        if (b->border) {
          svg += " stroke=\"" + hex(*b->border) + "\" stroke-width=\"" +
                 std::to_string(std::max(b->borderWidthTwips, 1)) + "\"";
        }
        svg += "/>\n";
      } else if (const auto* path = std::get_if<pages::PathItem>(&item)) {
        if (path->points.size() < 2) continue;
        std::string points;
        for (const pages::Point& pt : path->points)
          points += (points.empty() ? "" : " ") + std::to_string(pt.x) + "," + std::to_string(pt.y);
        svg += std::string(path->closed ? "<polygon" : "<polyline") + " points=\"" + points + "\" fill=\"" +
               (path->closed && path->fill ? hex(*path->fill) : "none") + "\"";
        if (path->stroke)
          svg += " stroke=\"" + hex(*path->stroke) + "\" stroke-width=\"" +
                 std::to_string(std::max(path->strokeWidthTwips, 1)) + "\" stroke-linejoin=\"round\"";
        svg += "/>\n";
      }
    }
    if (!svg.empty()) {
      html += "<svg width=\"" + pt(page.widthTwips) + "\" height=\"" + pt(page.heightTwips) + "\" viewBox=\"0 0 " +
              std::to_string(page.widthTwips) + " " + std::to_string(page.heightTwips) + "\" aria-hidden=\"true\">\n" +
              svg + "</svg>\n";
    }
    for (const auto& item : page.items) {
      if (const auto* p = std::get_if<pages::ImageItem>(&item)) {
        html += image(*p);
        continue;
      }
      const auto* t = std::get_if<pages::TextItem>(&item);
      if (!t) continue;
      html += "<div class=\"t " + classOf(*t) + "\" style=\"left:" + pt(t->rect.x) + ";top:" +
              pt(t->rect.y) + ";width:" + pt(t->rect.width) + ";height:" + pt(t->rect.height) + "\">";
      if (!t->hyperlink.empty()) html += "<a href=\"" + htmlEscape(t->hyperlink) + "\">";
      if (t->lines.empty()) {
        html += htmlEscape(t->text);
      } else {
        for (std::size_t i = 0; i < t->lines.size(); ++i) {
          if (i) html += "<br>";
          html += htmlEscape(t->lines[i]);
        }
      }
      if (!t->hyperlink.empty()) html += "</a>";
      html += "</div>\n";
    }
    html += "</div>\n";
    return html;
  }

  // A picture as a data: URL, in a box of the control's size that cuts it
  // where it is drawn past the box. A picture shown on many pages is
  // written on each: a page has no way to refer to another's bytes.
  static std::string image(const pages::ImageItem& p) {
    static constexpr const char* kTypes[] = {"image/png", "image/jpeg", "image/svg+xml"};
    const char* type = kTypes[static_cast<int>(p.picture->kind)];
    return "<div class=\"i\" style=\"left:" + pt(p.rect.x) + ";top:" + pt(p.rect.y) + ";width:" + pt(p.rect.width) +
           ";height:" + pt(p.rect.height) + "\"><img alt=\"\" style=\"left:" + pt(p.drawn.x - p.rect.x) +
           ";top:" + pt(p.drawn.y - p.rect.y) + ";width:" + pt(p.drawn.width) + ";height:" + pt(p.drawn.height) +
           "\" src=\"data:" + type + ";base64," + pictures::toBase64(imageBytes(p)) + "\"></div>\n";
  }

  // The bytes of the img's data: URL. A browser draws an SVG in an img of
  // other proportions than its own letterboxed, as its root element's
  // preserveAspectRatio says; a stretched one goes inside an SVG that scales
  // it to the drawn box regardless, as the PDF draws it.
  static std::string imageBytes(const pages::ImageItem& p) {
    const pages::Picture& pic = *p.picture;
    if (pic.kind != pages::PictureKind::Svg || pic.widthTwips <= 0 || pic.heightTwips <= 0 ||
        static_cast<long long>(p.drawn.width) * pic.heightTwips ==
            static_cast<long long>(p.drawn.height) * pic.widthTwips)
      return pic.bytes;
    const std::string w = std::to_string(pic.widthTwips), h = std::to_string(pic.heightTwips);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + w + " " + h +
           "\" preserveAspectRatio=\"none\"><image width=\"" + w + "\" height=\"" + h +
           "\" href=\"data:image/svg+xml;base64," + pictures::toBase64(pic.bytes) + "\"/></svg>";
  }

  TextOutput out_;
  pagestore::Spool body_;
  std::string title_;
  std::string language_ = "en";
  std::optional<std::pair<int, int>> first_;
  std::map<std::string, std::string> classes_;  // style -> class name
};

}  // namespace

std::unique_ptr<pages::PageSink> htmlSink(const std::string& path) { return std::make_unique<HtmlSink>(path); }

void writeHtml(const pages::Pages& report, const std::string& path) { pages::replay(report, *htmlSink(path)); }

}  // namespace quorlin::exporting
