// The tray icon for real: an X server with the icewm window manager, whose
// notification area Qt uses as its system tray, and real clicks by xdotool.
// Run through with_x_desktop.sh.
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>

#include "server/console/system_tray.h"
#include "server/queue/run_queue.h"
#include "tests/console/console_fixture.h"
#include "tests/console/x_desktop.h"

using namespace quorlin::testing;

namespace {

QPoint centre(const QRect& r) { return r.center(); }


}  // namespace

class ConsoleTrayTest : public QObject {
  Q_OBJECT

 private slots:
  // Loaded before any tray exists: minimising leaves the window shown. Once
  // icewm's tray appears the icon joins it; then minimising hides the
  // window, a left click and a double click restore it, and the right-click
  // menu's Exit unloads it.
  void trayFromStartToExit() {
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    Console c;
    XDesktop desktop;
    auto& tray = c.window->tray();
    auto hiddenInTray = [&] { return !c.window->isVisible() && tray.shown(); };
    auto restored = [&] { return c.window->isVisible() && !c.window->isMinimized(); };
    auto minimise = [&] { c.window->showMinimized(); };
    Script script([&] { c.window->close(); }, 20000);
    script.when("running", [&] { return c.status() == kWaiting; })
        .then("minimise without a tray", minimise)
        .pause("window manager-free minimise handled", 500)
        .check("still shown", [&] { return c.window->isVisible() && !tray.shown(); })
        .then("restore", [&] { c.window->showNormal(); })
        .then("start icewm", [&] { desktop.startWindowManager(); })
        .when("icon in the tray",
              [&] { return tray.shown() && tray.icon().geometry().width() > 0; })
        .pause("tray settled", 500)
        .then("minimise", minimise)
        .when("hidden", hiddenInTray)
        .then("left click", [&] { XDesktop::click(centre(tray.icon().geometry()), 1); })
        .when("restored by click", restored)
        .pause("settle", 300)
        .then("minimise again", minimise)
        .when("hidden again", hiddenInTray)
        .then("double click", [&] { XDesktop::click(centre(tray.icon().geometry()), 1, 2); })
        .when("restored by double click", restored)
        .then("right click", [&] { XDesktop::click(centre(tray.icon().geometry()), 3); })
        .when("menu open", [&] { return QApplication::activePopupWidget() == c.window->mPopupSys; })
        .check("run held by the menu", [&] { return c.window->runInProgress(); })
        .then("click Exit", [&] {
          QMenu* menu = c.window->mPopupSys;
          const QRect item = menu->actionGeometry(c.window->mPopExit);
          XDesktop::click(menu->mapToGlobal(item.center()), 1);
        })
        .when("unloaded", [&] { return c.window->unloaded(); });
    QVERIFY(c.run(script, 90000));
    QVERIFY2(script.failures().isEmpty(), qPrintable(script.failures().join("; ")));
    QVERIFY(!tray.icon().isVisible());
    QCOMPARE(quorlin::queue::QueueRunning, std::int16_t{0});
    QCOMPARE(c.programEnds, 1);
    QCOMPARE(c.engine.quits, 1);
  }

  // StartupMode 1 ("Minimized") on a desktop with a tray: the window loads
  // hidden with only its tray icon, the queue starts all the same, and a
  // click on the icon brings the window up in its normal state.
  void minimisedStartHidesInTray() {
    XDesktop desktop;
    QVERIFY(desktop.startWindowManager());
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 15000);
    Console c(true, [](quorlin::settings::ServerSettings& s) { s.StartupMode = 1; });
    auto& tray = c.window->tray();
    Script script([&] { c.window->close(); }, 20000);
    script.when("running", [&] { return c.status() == kWaiting; })
        .when("icon in the tray",
              [&] { return tray.shown() && tray.icon().geometry().width() > 0; })
        .check("window hidden", [&] { return !c.window->isVisible(); })
        .pause("tray settled", 300)
        .then("left click", [&] { XDesktop::click(tray.icon().geometry().center(), 1); })
        .when("restored", [&] { return c.window->isVisible() && !c.window->isMinimized(); })
        .then("exit", [&] { c.window->close(); });
    QVERIFY(c.run(script, 60000));
    QVERIFY2(script.failures().isEmpty(), qPrintable(script.failures().join("; ")));
  }
};

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    std::puts("skipped: needs an X display (run through with_x_desktop.sh)");
    return 77;
  }
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ConsoleTrayTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "console_tray_test.moc"
