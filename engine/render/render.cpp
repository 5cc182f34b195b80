#include "engine/render/render.h"

#include <QFile>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include <cmath>
#include <stdexcept>

#include "engine/export/output_file.h"
#include "engine/render/text_layer.h"
#include "platform/pdf_file.h"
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
    p.setBrush(Qt::NoBrush);
    p.drawRect(box.adjusted(half, half, -half, -half));
  }
  if (t.lines.empty()) return;
  const auto& m = engine::metricsFor(t.font);
  p.setFont(engine::qtFont(t.font));
  p.setPen(qcolor(t.color));
  const double inner = t.rect.width - 2.0 * engine::kTextPaddingX;
  for (std::size_t k = 0; k < t.lines.size(); ++k) {
    const QString line = QString::fromStdString(t.lines[k]);
    const double w = m.width(t.lines[k]);
    double x = t.rect.x + engine::kTextPaddingX;
    if (t.align == pages::HAlign::Right) x += inner - w;
    else if (t.align == pages::HAlign::Center) x += (inner - w) / 2;
    const double baseline = t.rect.y + engine::kTextPaddingY + std::ceil(k * m.lineSpacing()) + m.ascent();
    // Text wider than its box is cut at the box, as the designer shows it.
    const bool clip = w > inner + 1;
    if (clip) {
      p.save();
      p.setClipRect(box);
      x = t.rect.x + engine::kTextPaddingX;
    }
    p.drawText(QPointF(x, baseline), line);
    if (clip) p.restore();
  }
}

}  // namespace

void paintPage(QPainter& p, const pages::Page& page) {
  for (const auto& item : page.items) {
    if (auto* t = std::get_if<pages::TextItem>(&item)) {
      paintText(p, *t);
    } else if (auto* l = std::get_if<pages::LineItem>(&item)) {
      QPen pen(qcolor(l->color), std::max(1, l->widthTwips));
      pen.setCapStyle(Qt::FlatCap);
      p.setPen(pen);
      p.drawLine(QPointF(l->x1, l->y1), QPointF(l->x2, l->y2));
    } else if (auto* b = std::get_if<pages::BoxItem>(&item)) {
      QRectF r(b->rect.x, b->rect.y, b->rect.width, b->rect.height);
      if (b->fill) p.fillRect(r, qcolor(*b->fill));
      if (b->border && b->borderWidthTwips > 0) {
        const double half = b->borderWidthTwips / 2.0;
        p.setPen(QPen(qcolor(*b->border), b->borderWidthTwips));
        p.setBrush(Qt::NoBrush);
        p.drawRect(r.adjusted(half, half, -half, -half));
      }
    }
  }
}

struct QtPdfWriter::State {
  explicit State(const std::string& target) : path(target), out(target), file(QString::fromStdString(out.tempPath())) {}

  std::runtime_error failed() const {
    const QString why = file.error() != QFileDevice::NoError ? file.errorString() : QString();
    return std::runtime_error("Cannot write the PDF file '" + path + "'" +
                              (why.isEmpty() ? std::string(".") : ": " + why.toStdString() + "."));
  }
  static QPageSize pageSize(const pages::Page& pg) {
    return QPageSize(QSizeF(pg.widthTwips / 20.0, pg.heightTwips / 20.0), QPageSize::Point, QString(),
                     QPageSize::ExactMatch);
  }
  void begin(const pages::Page& first) {
    writer->setPageSize(pageSize(first));
    writer->setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Point);
    if (!painter.begin(writer.get())) throw failed();
    painter.setRenderHint(QPainter::Antialiasing);
  }

  std::string path;
  exporting::PendingFile out;
  // The writer is given our own unbuffered file: QPdfWriter drops the
  // device's write errors, and a full disk would pass for a written PDF.
  QFile file;
  std::unique_ptr<QPdfWriter> writer;
  QPainter painter;
  std::size_t pages = 0;
  bool mend = false;
};

QtPdfWriter::QtPdfWriter() = default;
QtPdfWriter::~QtPdfWriter() {
  if (s_ && s_->painter.isActive()) s_->painter.end();
}

void QtPdfWriter::open(const std::string& path, const pages::DocumentInfo& info) {
  engine::ensureGuiApplication();
  s_ = std::make_unique<State>(path);
  if (!s_->file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) throw s_->failed();
  s_->writer = std::make_unique<QPdfWriter>(&s_->file);
  s_->writer->setResolution(1440);  // one device unit per twip
  s_->writer->setTitle(QString::fromStdString(info.caption));
  s_->writer->setCreator(QStringLiteral("Quorlin"));
}

void QtPdfWriter::addPage(const pages::Page& page) {
  engine::limits::checkpoint();
  State& s = *s_;
  // A page size applies from the next page started: the first page's is set
  // before the painter begins.
  if (s.pages == 0) {
    s.begin(page);
  } else {
    s.writer->setPageSize(State::pageSize(page));
    s.writer->newPage();
  }
  ++s.pages;
  paintPage(s.painter, page);
  s.mend = s.mend || needsTextLayerMend(page);
}

void QtPdfWriter::finish() {
  State& s = *s_;
  if (s.pages == 0) s.begin(pages::Page{});
  if (!s.painter.end()) throw s.failed();
  s.writer.reset();
  if (s.file.error() != QFileDevice::NoError || (s.file.isOpen() && !s.file.flush())) throw s.failed();
  s.file.close();
  if (s.file.error() != QFileDevice::NoError) throw s.failed();
  // The device's errors may be reset on its way out; the file's own end is
  // the proof that every byte arrived.
  const std::string& path = s.path;
  auto checkWhole = [&path](const std::string& written) {
    if (std::string problem = platform::pdfFileProblem(written); !problem.empty())
      throw std::runtime_error("Cannot write the PDF file '" + path + "': " + problem + ".");
  };
  checkWhole(s.out.tempPath());
  if (s.mend) {
    exporting::PendingFile mended(path);
    try {
      mendTextLayer(s.out.tempPath(), mended.tempPath());
    } catch (const std::runtime_error& e) {
      throw std::runtime_error("Cannot write the PDF file '" + path + "': " + e.what());
    }
    checkWhole(mended.tempPath());
    mended.commit();
    return;
  }
  s.out.commit();
}

namespace {

class PdfSink : public pages::PageSink {
 public:
  explicit PdfSink(std::string path) : path_(std::move(path)) {}
  void begin(const pages::DocumentInfo& info) override { writer_.open(path_, info); }
  void page(pages::Page&& page) override { writer_.addPage(page); }
  void band(pages::BandRecord&&) override {}
  void finish() override { writer_.finish(); }

 private:
  std::string path_;
  QtPdfWriter writer_;
};

}  // namespace

std::unique_ptr<pages::PageSink> pdfSink(const std::string& path) { return std::make_unique<PdfSink>(path); }

void writePdf(const pages::Pages& report, const std::string& path) { pages::replay(report, *pdfSink(path)); }

void writePng(const pages::Pages& report, int pageIndex, const std::string& path, int dpi) {
  if (pageIndex < 0 || pageIndex >= static_cast<int>(report.pages.size()))
    throw std::out_of_range("The report has no page " + std::to_string(pageIndex + 1) + " (it has " +
                            std::to_string(report.pages.size()) + ").");
  if (dpi < 10 || dpi > 1200) throw std::runtime_error("A PNG resolution must be between 10 and 1200 dpi.");
  engine::ensureGuiApplication();
  const pages::Page& page = report.pages[static_cast<std::size_t>(pageIndex)];
  const double scale = dpi / 1440.0;
  QImage image(std::max(1, static_cast<int>(std::lround(page.widthTwips * scale))),
               std::max(1, static_cast<int>(std::lround(page.heightTwips * scale))), QImage::Format_RGB32);
  image.setDotsPerMeterX(static_cast<int>(std::lround(dpi / 0.0254)));
  image.setDotsPerMeterY(static_cast<int>(std::lround(dpi / 0.0254)));
  image.fill(Qt::white);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.scale(scale, scale);
    paintPage(painter, page);
  }
  exporting::PendingFile out(path);
  if (!image.save(QString::fromStdString(out.tempPath()), "PNG"))
    throw std::runtime_error("Cannot write the PNG file '" + path + "'.");
  out.commit();
}

}  // namespace quorlin::render
