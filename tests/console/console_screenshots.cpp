// Takes the pictures of docs/screenshots: the main window, both dialogs and
// the tray menu, on a real X server with icewm (take_screenshots.sh).
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QProcess>
#include <QTest>

#include "server/console/system_tray.h"
#include "tests/console/console_fixture.h"
#include "tests/console/x_desktop.h"

using namespace quorlin::testing;

namespace {

QString outDir;
QStringList saved;

// Where the X server has a window now. Qt's own idea can lag behind a
// window manager that moved a dialog after it was mapped.
QRect xGeometry(QWidget* w) {
  QProcess info;
  info.start("xwininfo", {"-id", QString::number(w->winId())});
  info.waitForFinished(5000);
  int x = 0, y = 0;
  for (const QString& line : QString::fromLocal8Bit(info.readAllStandardOutput()).split('\n')) {
    if (line.contains("Absolute upper-left X:")) x = line.section(':', 1).trimmed().toInt();
    if (line.contains("Absolute upper-left Y:")) y = line.section(':', 1).trimmed().toInt();
  }
  return QRect(QPoint(x, y), w->size());
}

// The window with its frame as the window manager drew it. A dialog just
// opened may not know its frame yet, so the frame's margins are taken from
// `framed`, a window decorated the same way that has been up for a while.
void grab(QWidget* w, const QString& name, QWidget* framed, QRect extra = {}) {
  const QRect f = framed->frameGeometry(), g = framed->geometry();
  const QMargins frame(g.left() - f.left(), g.top() - f.top(), f.right() - g.right(),
                       f.bottom() - g.bottom());
  QRect area = xGeometry(w);
  if (w->windowType() != Qt::Popup) area = area.marginsAdded(frame);  // menus have no frame
  if (!extra.isNull()) area = area.united(extra);
  const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(
      0, area.x(), area.y(), area.width(), area.height());
  const QString path = outDir + "/" + name + ".png";
  if (shot.save(path)) saved << path;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  outDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
  QDir().mkpath(outDir);

  XDesktop desktop;
  desktop.startWindowManager();
  // The settings as a new installation has them.
  Console c(true, [](quorlin::settings::ServerSettings& s) { s = {}; });
  auto& tray = c.window->tray();
  auto dialog = [] { return QApplication::activeModalWidget(); };
  Script script([&] { c.window->close(); }, 20000);
  script.when("running", [&] { return c.status() == kWaiting && tray.shown(); })
      .then("place", [&] { c.window->move(60, 60); })
      .pause("painted", 800)
      .then("main window", [&] { grab(c.window.get(), "main-window", c.window.get()); })
      .thenLater("settings", [&] { c.window->cmdSettings->click(); })
      .when("settings open", [&] { return dialog() != nullptr; })
      .pause("painted", 800)
      .then("settings picture", [&] {
        grab(dialog(), "settings-dialog", c.window.get());
        dialog()->close();
      })
      .pause("closed", 300)
      .thenLater("test", [&] { c.window->cmdTest->click(); })
      .when("test open", [&] { return dialog() != nullptr; })
      .pause("painted", 800)
      .then("test picture", [&] {
        grab(dialog(), "test-dialog", c.window.get());
        dialog()->close();
      })
      .pause("closed", 300)
      .then("right click", [&] { XDesktop::click(tray.icon().geometry().center(), 3); })
      .when("menu open", [&] { return QApplication::activePopupWidget() == c.window->mPopupSys; })
      .pause("painted", 800)
      .then("menu picture", [&] {
        grab(c.window->mPopupSys, "tray-menu", c.window.get(), tray.icon().geometry().adjusted(-40, -8, 8, 8));
        c.window->mPopupSys->close();
      })
      .pause("closed", 300)
      .then("exit", [&] { c.window->close(); });
  const bool finished = c.run(script, 60000);
  for (const QString& f : script.failures()) std::fprintf(stderr, "%s\n", qPrintable(f));
  for (const QString& p : saved) std::printf("%s\n", qPrintable(p));
  return finished && script.failures().isEmpty() && saved.size() == 4 ? 0 : 1;
}
