#include "engine/render/pdf_writer.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <QFont>
#include <QFontMetricsF>
#include <QRawFont>
#include <QString>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <locale.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "decimal/decimal.h"
#include "engine/export/output_file.h"
#include "engine/pictures/pictures.h"
#include "engine/pages/fallback_fonts.h"
#include "engine/render/draw_batches.h"
#include "engine/render/pdf_finish.h"
#include "engine/render/line_glyphs.h"
#include "engine/render/pdf_fonts.h"
#include "engine/text/text.h"
#include "platform/pdf_file.h"

namespace quorlin::render {
namespace {

struct SurfaceDestroyer {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDestroyer {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

constexpr double kPointsPerTwip = 1.0 / 20.0;
constexpr const char* kDocumentTag = "Document";  // the structure element around every page

// A number of a tag's attributes, in points.
std::string points(double twips) { return decimal::fixed(twips * kPointsPerTwip, 2); }

// A string of a tag's attributes: quoted, its quotes and backslashes escaped.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// `uri` as the PDF can hold it: cairo writes a link's URI into a PDF string
// as it stands, so a backslash or an unpaired parenthesis would break the
// string, and a URI is ASCII. Those bytes are percent-encoded, which means
// the same to every browser; an encoding already there is kept.
std::string pdfUri(const std::string& uri) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : uri) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '\\' || c == '(' || c == ')') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// ISO 8601 in UTC, as cairo takes the creation date.
std::string isoDate(std::chrono::system_clock::time_point t) {
  const std::time_t when = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&when, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

// The C locale on this thread while it lives. cairo 1.16 reads the numbers
// of tag and outline attributes ("pos=[0 785.20]") with the process's
// locale, so under a comma-decimal one it refuses them.
class CNumbers {
 public:
  CNumbers() : c_(newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr))) {
    if (c_) previous_ = uselocale(c_);
  }
  ~CNumbers() {
    if (!c_) return;
    uselocale(previous_);
    freelocale(c_);
  }
  CNumbers(const CNumbers&) = delete;
  CNumbers& operator=(const CNumbers&) = delete;

 private:
  locale_t c_;
  locale_t previous_ = LC_GLOBAL_LOCALE;
};

void setColor(cairo_t* cr, const pages::Color& c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

// The hidden text of a span of colour glyphs (ShapedSpan::hidden): each
// cluster's text on a glyph of the outline emoji font at the cluster's first
// glyph, the glyph of its first character there (else the font's blank).
ShapedSpan hiddenText(const GlyphSpan& colour, double size) {
  QFont font{QString::fromUtf8(pages::kEmojiFamily.data(), static_cast<qsizetype>(pages::kEmojiFamily.size()))};
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
  const QRawFont raw = QRawFont::fromFont(font);
  ShapedSpan out{nullptr, size, {}, {}, {}, true};
  if (!raw.isValid() || engine::glyphKind(raw) != engine::GlyphKind::Outlines) return out;
  out.pdf = &pdfFontFor(raw, false, false);
  std::size_t byte = 0, glyph = 0;
  for (const cairo_text_cluster_t& c : colour.clusters) {
    const std::string text = colour.utf8.substr(byte, static_cast<std::size_t>(c.num_bytes));
    if (!text.empty() && glyph < colour.glyphs.size()) {
      const QList<quint32> ids = raw.glyphIndexesForString(QString::fromStdString(text));
      cairo_glyph_t g = colour.glyphs[glyph];
      g.index = ids.isEmpty() ? 0 : ids.front();
      out.glyphs.push_back(g);
      out.clusters.push_back({c.num_bytes, 1});
      out.utf8 += text;
    }
    byte += static_cast<std::size_t>(c.num_bytes);
    glyph += static_cast<std::size_t>(c.num_glyphs);
  }
  return out;
}

// Shaping is most of a page's cost and reports repeat their texts (names,
// dates, headings), so the lines shaped are kept, up to a bound, for every
// document the thread writes: the glyphs of a text in a face never change.
class LineCache {
 public:
  // The line, shared with the drawing steps that show it; it never changes.
  const std::shared_ptr<const ShapedLine>& get(const std::string& text, const pages::Font& face);

 private:
  static constexpr std::size_t kMaxLines = 20000;
  std::unordered_map<std::string, std::shared_ptr<const ShapedLine>> lines_;
};

// The PDF shows a run of glyphs by their widths in the embedded font plus an
// adjustment before each glyph that cairo computes from the font's exact
// advances; but cairo writes each width cut down to a whole thousandth of
// an em, so along a line the glyphs would creep left by up to that much
// each. Each glyph is therefore handed over shifted right by what the cut
// widths before it lost, which cairo's adjustments then give back. That
// holds from the line's start, where cairo sets the text position afresh
// (DrawBatches sees to it).
const std::shared_ptr<const ShapedLine>& LineCache::get(const std::string& text, const pages::Font& face) {
  // The size's own bytes: exact, and cheaper than printing it for every line.
  char size[sizeof face.pointSize];
  std::memcpy(size, &face.pointSize, sizeof size);
  std::string key;
  key.reserve(face.family.size() + sizeof size + 4 + text.size());
  key.append(face.family).append(1, '\0').append(size, sizeof size);
  key.append(1, static_cast<char>((face.bold ? 1 : 0) | (face.italic ? 2 : 0))).append(text);
  if (auto it = lines_.find(key); it != lines_.end()) return it->second;
  if (lines_.size() >= kMaxLines) lines_.clear();
  LineGlyphs shaped = lineGlyphs(QString::fromStdString(text), engine::qtFont(face));
  ShapedLine line;
  bool any = false;
  double lost = 0;  // by the cut widths so far, twips
  for (GlyphSpan& span : shaped.spans) {
    const PdfFont& pdf = pdfFontFor(span.font, face.bold, face.italic);
    const double size = span.font.pixelSize();
    QList<quint32> ids;
    for (const cairo_glyph_t& g : span.glyphs) ids.push_back(static_cast<quint32>(g.index));
    if (shaped.plain) {
      const QList<QPointF> advances = span.font.advancesForGlyphIndexes(ids, QRawFont::UseDesignMetrics);
      for (std::size_t i = 0; i < span.glyphs.size(); ++i) {
        span.glyphs[i].x += lost;
        const double advance = advances[static_cast<qsizetype>(i)].x();
        lost += advance - std::floor(advance / size * 1000.0 + 1e-6) / 1000.0 * size;
      }
    }
    if (!pdf.outlines && !pdf.colour) continue;
    // Where the outlines lie, with a margin for a made-up bold and for the
    // edge a rasterizer smooths.
    const double margin = 2.0 + size / 16.0;
    for (std::size_t i = 0; i < span.glyphs.size(); ++i) {
      const QRectF box = span.font.boundingRect(ids[static_cast<qsizetype>(i)]);
      const double gx = span.glyphs[i].x, gy = span.glyphs[i].y;
      const double l = gx + box.left() - margin, t = gy + box.top() - margin, r = gx + box.right() + margin,
                   b = gy + box.bottom() + margin;
      if (!any) line.left = l, line.top = t, line.right = r, line.bottom = b;
      line.left = std::min(line.left, l), line.top = std::min(line.top, t);
      line.right = std::max(line.right, r), line.bottom = std::max(line.bottom, b);
      any = true;
    }
    ShapedSpan text = pdf.colour ? hiddenText(span, size) : ShapedSpan{};
    line.spans.push_back({&pdf, size, std::move(span.glyphs), std::move(span.utf8), std::move(span.clusters)});
    if (text.pdf && !text.glyphs.empty()) line.spans.push_back(std::move(text));
  }
  return lines_.emplace(std::move(key), std::make_shared<const ShapedLine>(std::move(line))).first->second;
}

// The lines shaped on this thread (writers run on the GUI thread).
LineCache& lineCache() {
  thread_local LineCache cache;
  return cache;
}

// One line drawn at once, outside the batches; the caller clips.
void drawLineNow(cairo_t* cr, const ShapedLine& line, double x, double y, const pages::Color& color) {
  for (const ShapedSpan& span : line.spans) {
    if (span.hidden) cairo_set_source_rgba(cr, 0, 0, 0, kHiddenTextAlpha);
    else setColor(cr, color);
    std::vector<cairo_glyph_t> glyphs = span.glyphs;
    for (cairo_glyph_t& g : glyphs) {
      g.x += x;
      g.y += y;
    }
    cairo_set_font_face(cr, span.pdf->face);
    cairo_set_font_size(cr, span.size);
    cairo_show_text_glyphs(cr, span.utf8.data(), static_cast<int>(span.utf8.size()), glyphs.data(),
                           static_cast<int>(glyphs.size()), span.clusters.data(),
                           static_cast<int>(span.clusters.size()), cairo_text_cluster_flags_t{});
  }
}

Bounds boundsOf(const pages::Rect& r) {
  return {double(r.x), double(r.y), double(r.x) + r.width, double(r.y) + r.height};
}

// A text item as the screen and the PNG writer paint it (render.cpp).
void drawText(DrawBatches& batches, const pages::TextItem& t) {
  if (t.background) batches.fill(t.rect, *t.background);
  if (t.border) batches.strokeInside(t.rect, *t.border, t.borderWidthTwips);
  if (t.lines.empty()) return;
  const auto& m = engine::metricsFor(t.font);
  std::optional<QFontMetricsF> decoration;
  if (t.font.underline) decoration.emplace(engine::qtFont(t.font));
  for (std::size_t k = 0; k < t.lines.size(); ++k) {
    const engine::LinePlace place = engine::placeLine(t, k, m);
    const double x = place.x, baseline = place.baseline, w = place.width;
    const std::shared_ptr<const ShapedLine>& line = lineCache().get(t.lines[k], t.font);
    const double underlineY = decoration ? baseline + decoration->underlinePos() + decoration->lineWidth() / 2.0 : 0;
    const double underlineWidth = decoration ? decoration->lineWidth() : 0;
    if (!place.clip) {
      batches.text(line, x, baseline, t.color);
      if (decoration) batches.line(std::floor(x), underlineY, std::floor(x + w), underlineY, t.color, underlineWidth);
      continue;
    }
    // A line too long for its box is cut at the box, drawn on its own.
    batches.direct(boundsOf(t.rect), [line, x, baseline, w, underlineY, underlineWidth, color = t.color,
                                      clip = t.rect](cairo_t* cr) {
      cairo_save(cr);
      cairo_rectangle(cr, clip.x, clip.y, clip.width, clip.height);
      cairo_clip(cr);
      drawLineNow(cr, *line, x, baseline, color);
      if (underlineWidth > 0) {
        cairo_set_line_width(cr, underlineWidth);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
        cairo_move_to(cr, std::floor(x), underlineY);
        cairo_line_to(cr, std::floor(x + w), underlineY);
        cairo_stroke(cr);
      }
      cairo_restore(cr);
    });
  }
}

// The image surface of each distinct picture drawn so far, so that cairo
// embeds a picture once however many pages show it. Holding the pictures
// keeps a JPEG's bytes, which its surface points at, until the document ends.
// Used on the writer's caller's thread only (decoding uses Qt).
struct PictureSurfaces {
  std::map<const pages::Picture*, std::pair<std::shared_ptr<const pages::Picture>, pictures::SurfacePtr>> byPicture;

  cairo_surface_t* of(const std::shared_ptr<const pages::Picture>& picture) {
    auto it = byPicture.find(picture.get());
    if (it == byPicture.end())
      it = byPicture.emplace(picture.get(), std::make_pair(picture, pictures::imageSurface(*picture))).first;
    return it->second.second.get();
  }
};

// A picture in its drawn rectangle, cut at the control's box.
void drawImage(DrawBatches& batches, const pages::ImageItem& p, PictureSurfaces& surfaces) {
  if (p.drawn.width <= 0 || p.drawn.height <= 0) return;
  cairo_surface_t* image = p.picture->kind == pages::PictureKind::Svg ? nullptr : surfaces.of(p.picture);
  if (p.picture->kind != pages::PictureKind::Svg && !image) return;
  batches.direct(boundsOf(p.rect), [picture = p.picture, image, rect = p.rect, drawn = p.drawn](cairo_t* cr) {
    cairo_save(cr);
    cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
    cairo_clip(cr);
    if (!image) {
      pictures::drawSvg(cr, *picture, drawn);
    } else {
      cairo_translate(cr, drawn.x, drawn.y);
      cairo_scale(cr, static_cast<double>(drawn.width) / cairo_image_surface_get_width(image),
                  static_cast<double>(drawn.height) / cairo_image_surface_get_height(image));
      cairo_set_source_surface(cr, image, 0, 0);
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
      cairo_paint(cr);
    }
    cairo_restore(cr);
  });
}

void drawPath(DrawBatches& batches, const pages::PathItem& p) {
  if (p.points.size() < 2) return;
  Bounds area{double(p.points[0].x), double(p.points[0].y), double(p.points[0].x), double(p.points[0].y)};
  for (const auto& pt : p.points) {
    area.left = std::min(area.left, double(pt.x)), area.top = std::min(area.top, double(pt.y));
    area.right = std::max(area.right, double(pt.x)), area.bottom = std::max(area.bottom, double(pt.y));
  }
  const double reach = std::max(1, p.strokeWidthTwips) + 2.0;  // a round join's half width, and more
  batches.direct({area.left - reach, area.top - reach, area.right + reach, area.bottom + reach}, [p](cairo_t* cr) {
    cairo_new_path(cr);
    cairo_move_to(cr, p.points[0].x, p.points[0].y);
    for (std::size_t i = 1; i < p.points.size(); ++i) cairo_line_to(cr, p.points[i].x, p.points[i].y);
    if (p.closed) {
      cairo_close_path(cr);
      if (p.fill) {
        setColor(cr, *p.fill);
        if (p.stroke) cairo_fill_preserve(cr);
        else cairo_fill(cr);
      }
    }
    if (p.stroke) {
      setColor(cr, *p.stroke);
      cairo_set_line_width(cr, std::max(1, p.strokeWidthTwips));
      cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
      cairo_stroke(cr);
    }
    cairo_new_path(cr);
  });
}

// The steps that draw `page`, made on the caller's thread (shaping and
// decoding use Qt); they own what they draw.
// The structure elements of one page, as cairo's tags around its marked
// items. An element's drawing is its own: what waits in the batches is
// drawn before an element begins and before it ends, so that batching
// joins calls only within one element (or within the furniture between).
// Cells of one row are a TR, runs of rows a Table; the column labels
// printed before a run of rows are its first TR, of TH cells (each page's
// table has its own, as each page prints its header). Every element ends on
// its page, as a page's marked content does.
class PageTags {
 public:
  PageTags(DrawBatches& batches, std::vector<DrawStep>& steps) : batches_(batches), steps_(steps) {}
  void begin(const pages::Mark& m) {
    if (m.role == pages::Role::HeaderCell) {
      if (table_ && (hasBody_ || !headerRow_)) endTable();
      if (!table_) open("Table");
      if (!row_) open("TR");
      table_ = row_ = headerRow_ = true;
      open("TH");
      return;
    }
    if (m.role == pages::Role::Cell) {
      if (!table_) open("Table");
      if (row_ && (headerRow_ || rowNumber_ != m.row)) {
        close();
        row_ = false;
      }
      if (!row_) open("TR");
      table_ = row_ = hasBody_ = true;
      headerRow_ = false;
      rowNumber_ = m.row;
      open("TD");
      return;
    }
    endTable();
    switch (m.role) {
      case pages::Role::Heading: open("H" + std::to_string(std::clamp(m.level, 1, 6))); break;
      case pages::Role::Figure: open("Figure"); break;
      default: open("P"); break;
    }
  }
  void end() { close(); }
  void endTable() {
    if (row_) close();
    if (table_) close();
    row_ = table_ = headerRow_ = hasBody_ = false;
  }

 private:
  void open(std::string tag) {
    batches_.flush();
    steps_.push_back([tag](cairo_t* cr) { cairo_tag_begin(cr, tag.c_str(), ""); });
    open_.push_back(std::move(tag));
  }
  void close() {
    batches_.flush();
    steps_.push_back([tag = open_.back()](cairo_t* cr) { cairo_tag_end(cr, tag.c_str()); });
    open_.pop_back();
  }
  DrawBatches& batches_;
  std::vector<DrawStep>& steps_;
  std::vector<std::string> open_;
  bool table_ = false, row_ = false;
  bool headerRow_ = false;  // the open row is the header row
  bool hasBody_ = false;    // the open table has a row of cells
  std::uint32_t rowNumber_ = 0;
};

// `alts` gets the alternative text of each figure begun, in order.
// Column labels wait for the first row of cells after them, so that their
// header row begins that row's table; labels and rows do not overlap on
// the page, so the page looks the same.
std::vector<DrawStep> drawPage(const pages::Page& page, PictureSurfaces& surfaces, std::vector<std::string>& alts) {
  std::vector<DrawStep> steps;
  DrawBatches batches(steps, page.heightTwips);
  PageTags tags(batches, steps);
  auto drawItem = [&](const pages::Item& item) {
    if (auto* t = std::get_if<pages::TextItem>(&item)) {
      drawText(batches, *t);
    } else if (auto* p = std::get_if<pages::ImageItem>(&item)) {
      drawImage(batches, *p, surfaces);
    } else if (auto* l = std::get_if<pages::LineItem>(&item)) {
      batches.line(l->x1, l->y1, l->x2, l->y2, l->color, std::max(1, l->widthTwips));
    } else if (auto* b = std::get_if<pages::BoxItem>(&item)) {
      if (b->fill) batches.fill(b->rect, *b->fill);
      if (b->border && b->borderWidthTwips > 0) batches.strokeInside(b->rect, *b->border, b->borderWidthTwips);
    } else if (auto* p = std::get_if<pages::PathItem>(&item)) {
      drawPath(batches, *p);
    }
  };
  std::size_t lastCellItem = 0;  // one past the last cell's first item; 0 for none
  for (const pages::MarkedItems& m : page.marks)
    if (m.mark.role == pages::Role::Cell && m.count > 0) lastCellItem = m.first + 1;
  std::vector<const pages::MarkedItems*> waiting;  // column labels before the next row
  auto mark = page.marks.begin();
  for (std::size_t k = 0; k < page.items.size(); ++k) {
    const bool begins = mark != page.marks.end() && mark->first == k && mark->count > 0;
    if (begins && mark->mark.role == pages::Role::HeaderCell && mark->first < lastCellItem) {
      waiting.push_back(&*mark);
      k = mark->first + mark->count - 1;
      ++mark;
      continue;
    }
    if (begins && mark->mark.role == pages::Role::Cell) {
      for (const pages::MarkedItems* w : waiting) {
        tags.begin(w->mark);
        for (std::size_t i = w->first; i < w->first + w->count; ++i) drawItem(page.items[i]);
        tags.end();
      }
      waiting.clear();
    }
    if (begins) {
      tags.begin(mark->mark);
      if (mark->mark.role == pages::Role::Figure) alts.push_back(mark->mark.alt);
    }
    drawItem(page.items[k]);
    if (mark != page.marks.end() && mark->first + mark->count == k + 1) {
      tags.end();
      ++mark;
    }
  }
  tags.endTable();
  batches.flush();
  return steps;
}

}  // namespace

namespace {

// Where the writer's cairo calls run: a thread of the document's own, so
// that cairo writes one page while the caller lays out and shapes the next.
// Jobs run in the order given; after one fails, none runs, and the failure
// is what the caller's next call throws. At most kWaiting jobs wait, so the
// pages in flight stay few.
class CairoThread {
 public:
  CairoThread() : thread_([this] { run(); }) {}
  CairoThread(const CairoThread&) = delete;
  CairoThread& operator=(const CairoThread&) = delete;
  ~CairoThread() { stop(true); }

  // Queues `job`, waiting while too many wait. Throws the failure of an
  // earlier job.
  void push(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return jobs_.size() < kWaiting || !failure_.empty(); });
    if (!failure_.empty()) throw std::runtime_error(failure_);
    jobs_.push_back(std::move(job));
    changed_.notify_all();
  }
  // Throws the failure of a job run so far.
  void rethrow() {
    const std::lock_guard lock(mutex_);
    if (!failure_.empty()) throw std::runtime_error(failure_);
  }
  // Runs what waits (or, when `discard`, drops it) and ends the thread;
  // afterwards the caller's thread owns everything the jobs touched.
  void stop(bool discard) {
    {
      const std::lock_guard lock(mutex_);
      if (discard) jobs_.clear();
      closing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr std::size_t kWaiting = 4;

  void run() {
    // cairo reads the numbers of tag and outline attributes with the
    // thread's locale (see CNumbers): this thread keeps the C one.
    const CNumbers c;
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      std::string error;
      try {
        job();
      } catch (const std::exception& e) {
        error = e.what();
      }
      {
        const std::lock_guard lock(mutex_);
        if (!error.empty() && failure_.empty()) failure_ = error;
        if (!failure_.empty()) jobs_.clear();
      }
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool closing_ = false;
  std::string failure_;
  std::thread thread_;  // last: starts when the rest is ready
};

}  // namespace

struct PdfWriter::Document {
  // An abandoned document's end is not worth writing: its file is removed.
  ~Document() {
    abandoned = true;
    if (cairoThread) cairoThread->stop(true);
    endDocumentTag();  // cairo would stumble on an element left open
    // Destroying the surface finishes it, which still reads the fonts and
    // pictures of the pages drawn: it must go while they are alive.
    cr.reset();
    surface.reset();
  }
  void endDocumentTag() {
    if (!cr || !documentTagOpen) return;
    cairo_tag_end(cr.get(), kDocumentTag);
    documentTagOpen = false;
  }

  std::string path;
  std::optional<exporting::PendingFile> out;
  std::unique_ptr<std::FILE, FileCloser> file;
  std::string writeError;  // why the file took no more bytes
  // The rest of an abandoned document is dropped, not refused: cairo 1.16
  // fails in its font subsets when its stream refuses bytes as it finishes.
  std::atomic<bool> abandoned = false;
  PictureSurfaces pictures;  // before the surface, which may point into them to its end
  std::unique_ptr<cairo_surface_t, SurfaceDestroyer> surface;
  std::unique_ptr<cairo_t, ContextDestroyer> cr;
  // Kept by the caller's thread:
  int pages = 0;         // added so far
  int outlineIds = 1;    // entries given so far, the root included
  PdfFinish finishing;   // what the file gets once cairo has written it
  // Kept by the cairo thread while it runs, by the caller's after:
  bool pageOpen = false;  // the last page is drawn but not yet ended
  bool documentTagOpen = false;
  std::vector<int> outline{kOutlineRoot};  // ids cairo gave, by ours
  std::optional<CairoThread> cairoThread;  // last: it runs jobs on the above

  // Runs `job`: the first page's at once on the caller's thread, as a
  // one-page document has nothing to overlap and a thread would only cost
  // its start; later ones on the cairo thread, started with the second page.
  void run(std::function<void()> job, bool ofFirstPage) {
    if (!cairoThread && ofFirstPage) {
      const CNumbers c;
      job();
      return;
    }
    if (!cairoThread) cairoThread.emplace();
    try {
      cairoThread->push(std::move(job));
    } catch (...) {
      limitFirst();
      throw;
    }
  }
  // A failure of the cairo thread reaches this one as its text: one that
  // came of the output limit is thrown as the limit, here on the request's
  // thread, which records it as the request's.
  void limitFirst() {
    if (out) out->meter().check();
  }
  // The page model's outline entries open so far, outermost first: an entry
  // goes under the last one of a lower level.
  struct OpenEntry {
    int level, id;
  };
  std::vector<OpenEntry> openEntries;

  std::runtime_error failure(const std::string& why) const {
    return std::runtime_error("Cannot write the PDF file '" + path + "'" + (why.empty() ? "." : ": " + why + "."));
  }
  // The first fault cairo or the file met, thrown: the output limit as
  // itself, since cairo only sees a refused write.
  void check() {
    if (out) out->meter().check();
    if (!writeError.empty()) throw failure(writeError);
    if (const cairo_status_t s = cairo_surface_status(surface.get()); s != CAIRO_STATUS_SUCCESS)
      throw failure(cairo_status_to_string(s));
    if (cr)
      if (const cairo_status_t s = cairo_status(cr.get()); s != CAIRO_STATUS_SUCCESS)
        throw failure(cairo_status_to_string(s));
  }
  void endPage() {
    if (!pageOpen) return;
    {
      const CNumbers c;  // the page's links may be read only now
      cairo_show_page(cr.get());
    }
    pageOpen = false;
    check();
  }

  static cairo_status_t write(void* closure, const unsigned char* data, unsigned int length) {
    auto* self = static_cast<Document*>(closure);
    if (self->abandoned) return CAIRO_STATUS_SUCCESS;
    if (!self->writeError.empty()) return CAIRO_STATUS_WRITE_ERROR;
    if (!self->out->meter().tryAdd(length)) {
      self->writeError = "the output limit was passed";
      return CAIRO_STATUS_WRITE_ERROR;
    }
    if (std::fwrite(data, 1, length, self->file.get()) != length) {
      self->writeError = std::strerror(errno);
      return CAIRO_STATUS_WRITE_ERROR;
    }
    return CAIRO_STATUS_SUCCESS;
  }
};

PdfWriter::PdfWriter() = default;
PdfWriter::~PdfWriter() = default;

void PdfWriter::open(const std::string& path, const PdfDocumentInfo& info) {
  if (doc_) throw std::logic_error("PdfWriter::open called twice");
  engine::ensureGuiApplication();
  doc_ = std::make_unique<Document>();
  Document& d = *doc_;
  d.path = path;
  d.finishing.language = info.language;
  d.finishing.pdfA = info.pdfA;
  d.finishing.created = info.created;
  d.out.emplace(path);
  d.file.reset(std::fopen(d.out->tempPath().c_str(), "wb"));
  if (!d.file) throw d.failure(std::strerror(errno));
  const pages::Page a4;
  d.surface.reset(cairo_pdf_surface_create_for_stream(&Document::write, &d, a4.widthTwips * kPointsPerTwip,
                                                      a4.heightTwips * kPointsPerTwip));
  d.check();
  cairo_surface_t* s = d.surface.get();
  cairo_pdf_surface_set_metadata(s, CAIRO_PDF_METADATA_TITLE, info.title.c_str());
  if (!info.author.empty()) cairo_pdf_surface_set_metadata(s, CAIRO_PDF_METADATA_AUTHOR, info.author.c_str());
  cairo_pdf_surface_set_metadata(s, CAIRO_PDF_METADATA_CREATOR, "Quorlin");
  cairo_pdf_surface_set_metadata(s, CAIRO_PDF_METADATA_CREATE_DATE, isoDate(info.created).c_str());
  d.cr.reset(cairo_create(s));
  // One unit a twip, from the paper's top-left corner, like the page model.
  cairo_scale(d.cr.get(), kPointsPerTwip, kPointsPerTwip);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_set_font_options(d.cr.get(), options);
  cairo_font_options_destroy(options);
  d.check();
}

void PdfWriter::addPage(const pages::Page& page) {
  if (!doc_ || !doc_->cr) throw std::logic_error("PdfWriter::addPage without an open document");
  Document& d = *doc_;
  // Shaped and batched here, drawn by the cairo thread.
  auto steps = std::make_shared<std::vector<DrawStep>>(drawPage(page, d.pictures, d.finishing.figureAlts));
  const double width = page.widthTwips * kPointsPerTwip, height = page.heightTwips * kPointsPerTwip;
  const bool first = d.pages == 0;
  d.run([&d, steps, width, height, first] {
    d.endPage();
    cairo_pdf_surface_set_size(d.surface.get(), width, height);
    if (first) {
      // cairo 1.16 gives each link a structure element but writes the
      // structure tree only when the document has a structure of its own:
      // without one the file names link elements it never holds (a damaged
      // cross-reference table). The element must begin after the first
      // page's size is set, which would drop it.
      cairo_tag_begin(d.cr.get(), kDocumentTag, "");
      d.documentTagOpen = true;
    }
    for (const DrawStep& step : *steps) step(d.cr.get());
    d.pageOpen = true;
    d.check();
  }, first);
  ++d.pages;
  for (const auto& item : page.items)
    if (const auto* t = std::get_if<pages::TextItem>(&item); t && !t->hyperlink.empty() && t->rect.width > 0 &&
                                                             t->rect.height > 0)
      addLink(t->rect, t->hyperlink);
  for (const pages::OutlineEntry& e : page.outline) {
    while (!d.openEntries.empty() && d.openEntries.back().level >= e.level) d.openEntries.pop_back();
    const int parent = d.openEntries.empty() ? kOutlineRoot : d.openEntries.back().id;
    d.openEntries.push_back({e.level, addOutlineEntry(e.title, d.pages - 1, e.y, parent)});
  }
}

void PdfWriter::addLink(const pages::Rect& area, const std::string& uri) {
  if (!doc_ || !doc_->cr || doc_->pages == 0) throw std::logic_error("PdfWriter::addLink before a page");
  // The area is in points of the page, from its top-left corner.
  std::string attributes = "rect=[" + points(area.x) + " " + points(area.y) + " " + points(area.width) + " " +
                           points(area.height) + "] uri=" + quoted(pdfUri(uri));
  Document& d = *doc_;
  d.run([&d, attributes = std::move(attributes)] {
    cairo_tag_begin(d.cr.get(), CAIRO_TAG_LINK, attributes.c_str());
    cairo_tag_end(d.cr.get(), CAIRO_TAG_LINK);
    d.check();
  }, d.pages == 1);
}

int PdfWriter::addOutlineEntry(const std::string& title, int pageIndex, int yTwips, int parent) {
  if (!doc_ || !doc_->cr || pageIndex < 0 || pageIndex >= doc_->pages)
    throw std::logic_error("PdfWriter::addOutlineEntry for a page not added");
  if (parent < 0 || parent >= doc_->outlineIds)
    throw std::logic_error("PdfWriter::addOutlineEntry under an unknown entry");
  std::string link = "page=" + std::to_string(pageIndex + 1) + " pos=[0 " + points(yTwips) + "]";
  Document& d = *doc_;
  d.run([&d, title, link = std::move(link), parent] {
    const int id = cairo_pdf_surface_add_outline(d.surface.get(), d.outline[static_cast<std::size_t>(parent)],
                                                 title.c_str(), link.c_str(), CAIRO_PDF_OUTLINE_FLAG_OPEN);
    d.check();
    d.outline.push_back(id);
  }, d.pages == 1);
  return d.outlineIds++;
}

int PdfWriter::pageCount() const { return doc_ ? doc_->pages : 0; }

void PdfWriter::finish() {
  if (!doc_ || !doc_->cr) throw std::logic_error("PdfWriter::finish without an open document");
  Document& d = *doc_;
  if (d.pages == 0) addPage(pages::Page{});
  if (d.cairoThread) {
    d.cairoThread->stop(false);
    try {
      d.cairoThread->rethrow();
    } catch (...) {
      d.limitFirst();
      throw;
    }
  }
  d.endPage();
  d.endDocumentTag();
  d.cr.reset();
  {
    const CNumbers c;  // the links and outline may be read only now
    cairo_surface_finish(d.surface.get());
  }
  d.check();
  d.surface.reset();
  if (std::fflush(d.file.get()) != 0) throw d.failure(std::strerror(errno));
  if (std::fclose(d.file.release()) != 0) throw d.failure(std::strerror(errno));
  try {
    finishPdf(d.out->tempPath(), d.finishing);
  } catch (const std::runtime_error& e) {
    throw d.failure(e.what());
  }
  if (const std::string problem = platform::pdfFileProblem(d.out->tempPath()); !problem.empty())
    throw d.failure(problem);
  d.out->commit();
  doc_.reset();
}

}  // namespace quorlin::render
