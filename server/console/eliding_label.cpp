/*
 * Draws a label's text wrapped to its box and cuts the last visible line with an ellipsis when the
 * text is too long. Painting and the tool tip both rest on the same wrapping and line count, so
 * the tip appears exactly when text is cut. Both depend on the box, so a resize works the tip out
 * again.
 */
#include "server/console/eliding_label.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>
#include <algorithm>

namespace quorlin::console {
namespace {

// The text broken into lines of `width` pixels, as the label wraps it.
QStringList wrapped(const QString& text, const QFont& font, int width) {
  QStringList out;
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // The width must be set before the next createLine(), which starts where this line ended.
    line.setLineWidth(width);
    out << text.mid(line.textStart(), line.textLength());
  }
  layout.endLayout();
  return out;
}

}  // namespace

ElidingLabel::ElidingLabel(const QString& text, QWidget* parent, int lines) : QLabel(text, parent), lines_(lines) {}

void ElidingLabel::setWholeText(const QString& text) {
  // A plain setText() would leave the old tool tip in place until the next resize.
  setText(text);
  updateToolTip();
}

int ElidingLabel::visibleLines() const {
  // A box 50 pixels high with a spacing of 16 fits 3 lines, and lines_ = 2 lowers that to 2. A box
  // lower than one line still counts as 1, so paintEvent() has a line to cut.
  const int fit = std::max(1, contentsRect().height() / QFontMetrics(font()).lineSpacing());
  return lines_ > 0 ? std::min(lines_, fit) : fit;
}

bool ElidingLabel::fits() const {
  return wrapped(text(), font(), contentsRect().width()).size() <= visibleLines();
}

void ElidingLabel::updateToolTip() { setToolTip(fits() ? QString() : text()); }

void ElidingLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  updateToolTip();
}

void ElidingLabel::paintEvent(QPaintEvent* event) {
  const QRect box = contentsRect();
  const QStringList lines = wrapped(text(), font(), box.width());
  const int shown = visibleLines();
  // Text that fits is left to QLabel, with its own alignment and style.
  if (lines.size() <= shown) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter painter(this);
  painter.setFont(font());
  painter.setPen(palette().color(foregroundRole()));
  const QFontMetrics metrics(font());
  int y = box.top();
  for (int i = 0; i < shown; ++i) {
    QString line = lines[i];
    if (i == shown - 1) {
      // The rest of the text on the last line, cut with "…".
      line = metrics.elidedText(QStringList(lines.mid(i)).join(QString()).simplified(), Qt::ElideRight,
                                box.width());
    }
    painter.drawText(QRect(box.left(), y, box.width(), metrics.lineSpacing()),
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, line);
    y += metrics.lineSpacing();
  }
}

}  // namespace quorlin::console
