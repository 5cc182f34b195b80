/*
 * Draws laid-out pages item by item in twips with QPainter, and drives the PDF and PNG output. A
 * PNG is one page painted through paintPage on an image scaled from twips to pixels. A PDF is the
 * report replayed into a sink that passes each page to PdfWriter, opened at begin and completed at
 * finish. The painter's pen, brush and font carry over from one item to the next, so each drawing
 * branch sets those it depends on.
 */
#include "engine/render/render.h"

#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPolygonF>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/export/output_file.h"
#include "engine/pictures/pictures.h"
#include "engine/render/pdf_writer.h"
#include "engine/text/text.h"
#include "engine/limits/limits.h"

namespace quorlin::render {
namespace {

QColor qcolor(const pages::Color& c) { return QColor(c.r, c.g, c.b); }

void paintText(QPainter& p, const pages::TextItem& t) {
  const QRectF box(t.rect.x, t.rect.y, t.rect.width, t.rect.height);
  if (t.background) p.fillRect(box, qcolor(*t.background));
  if (t.border) {
    // The stroke lies inside the box, as a rectangle's does.
    const double half = t.borderWidthTwips / 2.0;
    p.setPen(QPen(qcolor(*t.border), t.borderWidthTwips));
    // drawRect also fills with the current brush, and a closed path painted earlier may have left
    // one set; without this the fill would cover the background.
    p.setBrush(Qt::NoBrush);
    p.drawRect(box.adjusted(half, half, -half, -half));
  }
  if (t.lines.empty()) return;
  const auto& m = engine::metricsFor(t.font);
  p.setFont(engine::qtFont(t.font));
  p.setPen(qcolor(t.color));
  for (std::size_t k = 0; k < t.lines.size(); ++k) {
    const engine::LinePlace place = engine::placeLine(t, k, m);
    if (place.clip) {
      // Pen and font were set before this save, so they survive the restore and serve the lines
      // that follow.
      p.save();
      p.setClipRect(box);
    }
    p.drawText(QPointF(place.x, place.baseline), QString::fromStdString(t.lines[k]));
    if (place.clip) p.restore();
  }
}

// A picture in its drawn rectangle, cut at the control's box; an SVG is
// drawn at the pixels it covers on the device.
void paintImage(QPainter& p, const pages::ImageItem& item) {
  const QRectF drawn(item.drawn.x, item.drawn.y, item.drawn.width, item.drawn.height);
  // The painter's transform turns twips into device pixels, rounded outward: at 150 dpi, a picture
  // 2880 twips wide on a pixel boundary asks for 300 pixels.
  const QRect device = p.transform().mapRect(drawn).toAlignedRect();
  // Each side is capped at 8000 pixels. The image is stretched into the drawn rectangle below, so
  // the cap limits its detail, not its printed size.
  const QImage image = pictures::pictureImage(*item.picture, std::min(device.width(), 8000),
                                              std::min(device.height(), 8000));
  if (image.isNull()) return;
  p.save();
  p.setClipRect(QRectF(item.rect.x, item.rect.y, item.rect.width, item.rect.height), Qt::IntersectClip);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(drawn, image);
  p.restore();
}

}  // namespace

// Items are painted in list order, so a later one covers those before it.
void paintPage(QPainter& p, const pages::Page& page) {
  for (const auto& item : page.items) {
    if (auto* t = std::get_if<pages::TextItem>(&item)) {
      paintText(p, *t);
    } else if (auto* i = std::get_if<pages::ImageItem>(&item)) {
      paintImage(p, *i);
    } else if (auto* l = std::get_if<pages::LineItem>(&item)) {
      // Qt takes a pen width of 0 as a cosmetic line one pixel wide at any scale; at least 1 twip
      // keeps the width tied to the page.
      QPen pen(qcolor(l->color), std::max(1, l->widthTwips));
      // Qt's default square cap would lengthen the line by half its width at both ends.
      pen.setCapStyle(Qt::FlatCap);
      p.setPen(pen);
      p.drawLine(QPointF(l->x1, l->y1), QPointF(l->x2, l->y2));
    } else if (auto* b = std::get_if<pages::BoxItem>(&item)) {
      QRectF r(b->rect.x, b->rect.y, b->rect.width, b->rect.height);
      if (b->fill) p.fillRect(r, qcolor(*b->fill));
      if (b->border && b->borderWidthTwips > 0) {
        // A 20-twip border on a box from x = 100 to 300 is stroked along 110 and 290, so its ink
        // covers 100 to 120 and 280 to 300.
        const double half = b->borderWidthTwips / 2.0;
        p.setPen(QPen(qcolor(*b->border), b->borderWidthTwips));
        p.setBrush(Qt::NoBrush);
        p.drawRect(r.adjusted(half, half, -half, -half));
      }
    } else if (auto* path = std::get_if<pages::PathItem>(&item)) {
      QPolygonF polygon;
      for (const pages::Point& pt : path->points) polygon << QPointF(pt.x, pt.y);
      QPen pen = path->stroke ? QPen(qcolor(*path->stroke), std::max(1, path->strokeWidthTwips)) : QPen(Qt::NoPen);
      pen.setJoinStyle(Qt::RoundJoin);
      p.setPen(pen);
      if (path->closed) {
        p.setBrush(path->fill ? QBrush(qcolor(*path->fill)) : QBrush(Qt::NoBrush));
        p.drawPolygon(polygon);
      } else {
        // An open path is only stroked: its fill is ignored.
        p.drawPolyline(polygon);
      }
    }
  }
}

namespace {

// Each page goes to the writer as it comes; the writer keeps none of them.
class PdfSink : public pages::PageSink {
 public:
  explicit PdfSink(std::string path) : path_(std::move(path)) {}
  void begin(const pages::DocumentInfo& info) override {
    writer_.open(path_, {info.caption.empty() ? info.reportName : info.caption, info.author,
                         std::chrono::system_clock::now(), info.language, info.pdfA});
  }
  void page(pages::Page&& page) override {
    engine::limits::checkpoint();
    writer_.addPage(page);
  }
  void band(pages::BandRecord&&) override {}
  void finish() override { writer_.finish(); }

 private:
  std::string path_;
  PdfWriter writer_;
};

}  // namespace

std::unique_ptr<pages::PageSink> pdfSink(const std::string& path) { return std::make_unique<PdfSink>(path); }

void writePdf(const pages::Pages& report, const std::string& path) { pages::replay(report, *pdfSink(path)); }

void writePng(const pages::Pages& report, int pageIndex, const std::string& path, int dpi) {
  if (pageIndex < 0 || pageIndex >= static_cast<int>(report.pages.size()))
    throw std::out_of_range("The report has no page " + std::to_string(pageIndex + 1) + " (it has " +
                            std::to_string(report.pages.size()) + ").");
  if (dpi < 10 || dpi > 1200) throw std::runtime_error("A PNG resolution must be between 10 and 1200 dpi.");
  // Qt needs a GUI application object before fonts can be used, so this precedes any painting.
  engine::ensureGuiApplication();
  const pages::Page& page = report.pages[static_cast<std::size_t>(pageIndex)];
  // 1440 twips make an inch: at 150 dpi, a page 12240 twips wide becomes 1275 pixels.
  const double scale = dpi / 1440.0;
  QImage image(std::max(1, static_cast<int>(std::lround(page.widthTwips * scale))),
               std::max(1, static_cast<int>(std::lround(page.heightTwips * scale))), QImage::Format_RGB32);
  image.setDotsPerMeterX(static_cast<int>(std::lround(dpi / 0.0254)));
  image.setDotsPerMeterY(static_cast<int>(std::lround(dpi / 0.0254)));
  // A new QImage holds uninitialized pixels, and the page items need not cover them all.
  image.fill(Qt::white);
  {
    // The inner scope ends the painter before the image is saved.
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.scale(scale, scale);
    paintPage(painter, page);
  }
  exporting::PendingFile out(path);
  if (!image.save(QString::fromStdString(out.tempPath()), "PNG"))
    throw std::runtime_error("Cannot write the PNG file '" + path + "'.");
  // Reached only after a successful save, since a failed one throws first.
  out.commit();
}

}  // namespace quorlin::render
