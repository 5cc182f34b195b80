#include "server/console/form_controls.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cmath>

namespace quorlin::settings {

namespace {

constexpr double kTwipsPerInch = 1440.0;

// Falls back to the primary screen for a null widget; without any screen the result is null and
// callers assume 96 dpi.
QScreen* screenOf(const QWidget* w) {
  QScreen* s = w ? w->screen() : nullptr;
  return s ? s : QGuiApplication::primaryScreen();
}

int toPixels(int twips, double dpi) {
  // Rounds to the nearest pixel: 100 twips at 96 dpi are 6.67, so 7.
  return static_cast<int>(std::lround(twips * dpi / kTwipsPerInch));
}

}  // namespace

int twipsToPixelsX(const QWidget* w, int twips) {
  QScreen* s = screenOf(w);
  return toPixels(twips, s ? s->logicalDotsPerInchX() : 96.0);
}

int twipsToPixelsY(const QWidget* w, int twips) {
  QScreen* s = screenOf(w);
  return toPixels(twips, s ? s->logicalDotsPerInchY() : 96.0);
}

void placeTwips(QWidget* control, int left, int top, int width, int height) {
  control->setGeometry(twipsToPixelsX(control, left), twipsToPixelsY(control, top),
                       twipsToPixelsX(control, width), twipsToPixelsY(control, height));
}

void setClientSizeTwips(QWidget* form, int width, int height) {
  form->setFixedSize(twipsToPixelsX(form, width), twipsToPixelsY(form, height));
}

void placeOnScreen(QWidget* window, const QWidget* over) {
  QScreen* screen = over ? screenOf(over) : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  // Qt centres a dialog on its parent's client area by a guess at frames it
  // cannot know yet, and leaves the rest to the window manager; the frame
  // is placed here by what the main window's frame measures.
  QMargins frame;
  if (over && over->isVisible()) {
    const QRect f = over->frameGeometry(), g = over->geometry();
    frame = QMargins(g.left() - f.left(), g.top() - f.top(), f.right() - g.right(), f.bottom() - g.bottom());
  }
  const QSize outer = window->size().grownBy(frame);
  const QPoint centre = over && over->isVisible() ? over->frameGeometry().center() : area.center();
  QPoint topLeft(centre.x() - outer.width() / 2, centre.y() - outer.height() / 2);
  topLeft.setX(std::max(area.left(), std::min(topLeft.x(), area.right() + 1 - outer.width())));
  topLeft.setY(std::max(area.top(), std::min(topLeft.y(), area.bottom() + 1 - outer.height())));
  // move() places a window's frame; the geometry is the client area inside it.
  window->move(topLeft);
}

QFont formFont(bool bold) {
  // A static initialiser runs once, so repeated calls do not add the substitutes again.
  static const bool substituted = [] {
    QFont::insertSubstitutions("MS Sans Serif", {"Liberation Sans", "DejaVu Sans"});
    return true;
  }();
  (void)substituted;
  QFont f("MS Sans Serif");
  f.setPointSizeF(8.25);
  f.setBold(bold);
  return f;
}

ListCombo::ListCombo(const QStringList& items, QWidget* parent) : QComboBox(parent) {
  setEditable(true);
  setInsertPolicy(QComboBox::NoInsert);
  addItems(items);
  setCurrentIndex(-1);
  // Typing a text over the item makes "nothing chosen"; choosing an item
  // from the list, by mouse or keyboard, makes its position count again.
  connect(lineEdit(), &QLineEdit::textEdited, this, [this] {
    touched_ = true;
    typedOver_ = true;
  });
  connect(this, &QComboBox::activated, this, [this] {
    touched_ = true;
    typedOver_ = false;
  });
}

void ListCombo::selectPosition(int position) {
  given_ = position;
  // Neither setCurrentIndex() nor setEditText() emits activated or textEdited, so the flags stay
  // cleared through the lines below.
  touched_ = false;
  typedOver_ = false;
  if (position >= 0 && position < count()) {
    setCurrentIndex(position);
  } else {
    setCurrentIndex(-1);
    setEditText(QString());
  }
}

int ListCombo::position() const {
  // An out-of-range position comes back unchanged: given 7 with three items, the box is blank but
  // this returns 7 until the user touches it.
  if (!touched_) return given_;
  return typedOver_ ? -1 : currentIndex();
}

}  // namespace quorlin::settings
