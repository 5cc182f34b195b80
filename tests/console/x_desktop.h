// tests/console/x_desktop.h: a real desktop for the tray tests: the icewm
// window manager, whose notification area Qt uses as the system tray, and
// xdotool for real mouse input. Needs DISPLAY (see with_x_desktop.sh).
#pragma once

#include <QPoint>
#include <QProcess>
#include <QStringList>

namespace quorlin::testing {

class XDesktop {
 public:
  XDesktop() = default;
  ~XDesktop();  // stops the window manager
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  // Starts icewm; the tray appears a moment later.
  bool startWindowManager();
  // Runs xdotool with `args`; true when it succeeded.
  static bool xdotool(const QStringList& args);
  // Moves the pointer to `at` (global coordinates) and clicks `button`
  // (1 left, 3 right) `times` times.
  static bool click(QPoint at, int button, int times = 1);

 private:
  QProcess wm_;
};

}  // namespace quorlin::testing
