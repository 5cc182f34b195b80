// server/console/form_controls.h: what the server's forms share on Qt.
//
// The forms (main window, settings and test dialogs) are designed in twips,
// 1/1440 inch, in 8.25-point "MS Sans Serif". These helpers place controls
// at the screen's logical DPI and give the forms their font, and ListCombo
// is the drop-down combo box whose value is the position of the item chosen.
#pragma once

#include <QComboBox>
#include <QFont>
#include <QStringList>

class QWidget;

namespace quorlin::settings {

// Pixels for a horizontal or vertical length in twips at the logical DPI of
// `w`'s screen (15 twips a pixel at 96 DPI), rounded to the nearest pixel.
int twipsToPixelsX(const QWidget* w, int twips);
int twipsToPixelsY(const QWidget* w, int twips);

// Sets `control`'s geometry from a position and size in twips.
void placeTwips(QWidget* control, int left, int top, int width, int height);

// Gives `form` a fixed client area of `width` by `height` twips.
void setClientSizeTwips(QWidget* form, int width, int height);

// Moves `window` (a dialog about to be shown) so that its frame, title bar
// included, is centred over `over` and lies inside the available geometry of
// `over`'s screen (without `over`, centred in the primary screen's). A
// window larger than that area keeps its title bar on screen at the area's
// top left. The frame's margins are taken from `over` when it has been
// framed by the window manager, as a dialog's are not known before it shows.
void placeOnScreen(QWidget* window, const QWidget* over);

// 8.25-point "MS Sans Serif", regular or bold. Where the face is not
// installed, Qt substitutes Liberation Sans (then DejaVu Sans), whose metrics
// keep the designed texts inside their controls.
QFont formFont(bool bold = false);

// A drop-down combo box that also takes typed text. Its value is the
// position of the chosen item: -1 once the text has been typed over, until
// an item is chosen again. A combo the operator never touched gives back
// exactly the position it was given, even one outside the list (which shows
// no item), so a hand-edited value survives an OK that did not concern it.
class ListCombo : public QComboBox {
 public:
  ListCombo(const QStringList& items, QWidget* parent);

  // Shows the item at `position`; a position outside the list shows none.
  void selectPosition(int position);
  // The position chosen, as described above.
  int position() const;

 private:
  int given_ = -1;
  bool touched_ = false;
  bool typedOver_ = false;
};

}  // namespace quorlin::settings
