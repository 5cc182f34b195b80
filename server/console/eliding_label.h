// server/console/eliding_label.h: a label whose long text stays readable.
//
// The console's status texts are as long as their failures' messages. The
// label wraps its text in its fixed box; text that still does not fit ends
// in "…" on the last line that fits, and the whole text is the label's tool
// tip, so the window keeps its size and nothing is lost.
#pragma once

#include <QLabel>

namespace quorlin::console {

class ElidingLabel : public QLabel {
 public:
  // `lines`: at most this many lines are shown, 0 for as many as fit.
  explicit ElidingLabel(const QString& text, QWidget* parent, int lines = 0);

  // Sets the whole text (text() gives it back unchanged) and the tool tip
  // that shows it when it does not fit.
  void setWholeText(const QString& text);
  // True when the whole text fits in the label's box.
  bool fits() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  int visibleLines() const;
  void updateToolTip();
  int lines_;
};

}  // namespace quorlin::console
