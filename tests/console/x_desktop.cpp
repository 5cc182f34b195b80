#include "tests/console/x_desktop.h"

namespace quorlin::testing {

XDesktop::~XDesktop() {
  if (wm_.state() != QProcess::NotRunning) {
    wm_.terminate();
    if (!wm_.waitForFinished(3000)) wm_.kill();
    wm_.waitForFinished(3000);
  }
}

bool XDesktop::startWindowManager() {
  wm_.setProcessChannelMode(QProcess::MergedChannels);
  wm_.setStandardOutputFile(QProcess::nullDevice());
  wm_.start("icewm", {});
  return wm_.waitForStarted(5000);
}

bool XDesktop::xdotool(const QStringList& args) {
  return QProcess::execute("xdotool", args) == 0;
}

bool XDesktop::click(QPoint at, int button, int times) {
  // One command, so the move reaches the server before the clicks. (Not
  // --sync: it waits for a motion that never comes when the pointer is
  // already there.)
  return xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click",
                  "--repeat", QString::number(times), "--delay", "60", QString::number(button)});
}

}  // namespace quorlin::testing
