// The console window, its dialogs and the run of the real polling loop
// inside Start, on Qt's offscreen platform (which has no tray).
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <fstream>

#include "server/console/engine_window.h"
#include "server/console/frm_main.h"
#include "server/console/frm_test.h"
#include "server/console/program_icon.h"
#include "server/console/system_tray.h"
#include "server/queue/run_queue.h"
#include "server/console/settings_dialog.h"
#include "tests/console/console_fixture.h"

using quorlin::console::frmMain;
using quorlin::console::frmTest;
using quorlin::settings::frmSettings;
using quorlin::settings::ServerSettings;
using namespace quorlin::testing;
namespace queue = quorlin::queue;

namespace {

// Qt gives null while no modal dialog is open. Scripts poll this until it is not null, and a later
// step uses the result to close the dialog, so a "dialog open" wait has to come before such a
// step.
QWidget* modalDialog() { return QApplication::activeModalWidget(); }

// The widgets that Tab visits, from `order`'s first on, in a shown window.
// An editable combo's line edit stands for its combo.
QList<QWidget*> tabOrder(QWidget* window, const QList<QWidget*>& order) {
  window->show();
  window->activateWindow();
  // Tab moves the focus in an active window, so the walk needs the activation first. On a timeout
  // the empty list differs from the expected order, and the caller's comparison fails there
  // instead of pressing keys into nothing.
  if (!QTest::qWaitForWindowActive(window)) return {};
  order.front()->setFocus();
  QList<QWidget*> visited;
  for (int i = 0; i < order.size(); ++i) {
    QWidget* w = QApplication::focusWidget();
    // The focus can sit in the line edit inside a combo. Stepping up to the parent puts the combo
    // itself in the list, which is what the callers compare with.
    if (w && qobject_cast<QComboBox*>(w->parentWidget())) w = w->parentWidget();
    visited << w;
    // The key goes to whatever has the focus now, not to the next entry of `order`, so the
    // recorded list shows the real tab chain even where it departs from the expected one.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  return visited;
}

}  // namespace

class ConsoleGuiTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls this before each test function and each data row. Both variables outlive a test:
  // testFormats, for instance, leaves its last code in PendingTestFormat and has no Console whose
  // destructor would put it back.
  void init() {
    queue::QueueRunning = 0;
    queue::PendingTestFormat.clear();
  }

  void windowLayout() {
    Console c;
    frmMain& w = *c.window;
    QCOMPARE(w.windowTitle(), QString("Vantrel - Quorlin (version 2)"));
    // 4680 by 2025 twips at 96 DPI, 15 twips a pixel, as designed; the
    // state panel lies below, and the window widens at the operator's hand.
    QCOMPARE(w.width(), 312);
    QCOMPARE(w.minimumWidth(), 312);
    QVERIFY(w.maximumWidth() > 312);
    QVERIFY(w.height() > 135);
    QCOMPARE(w.cmdStart->geometry(), QRect(8, 12, 121, 33));
    QCOMPARE(w.cmdStop->geometry(), QRect(8, 52, 121, 33));
    QCOMPARE(w.lblStatus->geometry(), QRect(8, 104, 297, 29));
    QCOMPARE(w.cmdSettings->geometry(), QRect(152, 52, 73, 33));
    QCOMPARE(w.cmdTest->geometry(), QRect(232, 52, 73, 33));
    QCOMPARE(w.imgBlinker->geometry(), QRect(224, 8, 32, 32));
    QCOMPARE(w.cmdSettings->text(), QString("Settings..."));
    QCOMPARE(w.cmdTest->text(), QString("Test..."));
    QVERIFY(w.lblStatus->font().bold());
    QCOMPARE(w.lblStatus->font().pointSizeF(), 8.25);
    const QList<QWidget*> order = {w.cmdStart, w.cmdStop, w.cmdSettings, w.cmdTest};
    QCOMPARE(tabOrder(&w, order), order);
    QCOMPARE(w.lblStatus->focusPolicy(), Qt::NoFocus);
    const QList<QSize> sizes = quorlin::console::programIcon().availableSizes();
    QVERIFY(sizes.contains(QSize(16, 16)) && sizes.contains(QSize(32, 32)));
    QVERIFY(!w.windowIcon().isNull());
    QCOMPARE(w.tray().icon().toolTip(), QString("Quorlin"));
    QCOMPARE(w.mPopupSys->title(), QString("&SysTray"));
    QCOMPARE(w.mPopRestore->text(), QString("&Restore"));
    QCOMPARE(w.mPopExit->text(), QString("&Exit"));
  }

  // Start-up runs the queue by itself, in either window state; Stop ends the
  // run after its pass and the buttons follow the table of states.
  void startupRunsQueue_data() {
    QTest::addColumn<int>("startupMode");
    QTest::newRow("Full Screen") << 0;
    QTest::newRow("Minimized") << 1;
  }
  void startupRunsQueue() {
    QFETCH(int, startupMode);
    // The mode is put into REPORTS.DAT while the Console is built, before the window loads, so the
    // window meets it as a stored setting.
    Console c(true, [&](ServerSettings& s) { s.StartupMode = std::int16_t(startupMode); });
    int sequence = 0;
    // The chain below only lines up steps; they run inside c.run(). Stop takes effect in two
    // stages: the buttons, the status and QueueRunning change with the click, while the run itself
    // ends later. That is why "stopped buttons" is a check and "run ended" is a wait.
    Script script([&] { c.window->close(); });
    script
        .check("loaded", [&] {
          // value(0) gives an empty string when no status has been recorded yet, so a missing text
          // fails the check instead of reading past the end of the list.
          return c.statuses.value(0) == kPressStart && c.window->isVisible() &&
                 c.window->isMinimized() == (startupMode == 1);
        })
        .when("running", [&] { return c.status() == kWaiting; })
        .check("Initializing came first", [&] { return c.statuses.value(1) == "Initializing..."; })
        .check("running buttons", [&] { return c.runningButtons() && c.window->runInProgress(); })
        .then("request", [&] { sequence = c.folder.addRequest("rptTest", "RTF"); })
        .when("produced", [&] { return c.complete(sequence); })
        .then("stop", [&] { c.window->cmdStop->click(); })
        .check("stopped buttons", [&] {
          return c.startEnabled() && !c.stopEnabled() && c.status() == kPressStart &&
                 queue::QueueRunning == 0;
        })
        .when("run ended", [&] { return !c.window->runInProgress(); });
    // A false result means the time ran out. Failed checks are collected in the script instead, so
    // both have to be looked at.
    QVERIFY(c.run(script));
    QVERIFY2(script.failures().isEmpty(), qPrintable(script.failures().join("; ")));
    QCOMPARE(c.engine.created, 1);
    QCOMPARE(c.engine.quits, 1);
    // The file name carries the request's number: the first request in a new folder is number 1,
    // which gives Report1.RTF.
    QCOMPARE(c.folder.row(sequence)->reportFile, std::optional<std::string>("Report1.RTF"));
    // The engine's window is hidden, so no page was drawn for it.
    QCOMPARE(c.pagePictures, 0);
    // Offscreen there is no tray: a minimised window stays reachable.
    QCOMPARE(c.window->isVisible(), true);
  }

  // A failing run (no queue database) leaves Start disabled and Stop enabled
  // until Stop; Start then runs again and fails again.
  void failureKeepsRunButtons() {
    // Without the queue databases the run fails after its engine was created, so the engine must
    // still be quit. The counts below show that: one quit after the first failure, and two engines
    // created with at most one alive at a time.
    Console c(false);
    c.window->load();
    QTRY_VERIFY(c.status().startsWith("ERROR: "));
    QVERIFY(!c.window->runInProgress());
    QVERIFY(c.runningButtons());
    QCOMPARE(c.engine.quits, 1);
    c.window->cmdStop->click();
    QVERIFY(c.startEnabled() && !c.stopEnabled());
    QCOMPARE(c.status(), QString(kPressStart));
    c.window->cmdStart->click();
    // No waiting is needed here, unlike after load(): the click on Start runs the whole failing
    // attempt before it returns, so the error text is already in place.
    QVERIFY(c.status().startsWith("ERROR: "));
    QVERIFY(c.runningButtons());
    QCOMPARE(c.engine.created, 2);
    QCOMPARE(c.engine.maxLive, 1);
  }

  // A failed run starts again by itself after [queue] retry_seconds and
  // serves the queue once it is there; 0 keeps the failed run as it is.
  void failedRunResumesAfterRetrySeconds() {
    {
      Console c(false);
      // The temporary stream is flushed and closed at the end of this statement, so the whole file
      // is on disk before load() begins the run that depends on it.
      std::ofstream(c.folder.file("quorlin.conf")) << "[queue]\nretry_seconds=1\n";
      c.window->load();
      QTRY_VERIFY(c.status().startsWith("ERROR: "));
      // The databases appear after the first failure has been seen. Created earlier, they would
      // let the first run succeed and leave no retry to test. The request has to follow, since it
      // is a row in them.
      c.folder.createQueue();
      const int sequence = c.folder.addRequest("rptTest", "RTF");
      Script script([&] { c.window->close(); });
      script.when("resumed", [&] { return c.complete(sequence); })
          .check("one engine at a time", [&] { return c.engine.created == 2 && c.engine.maxLive == 1; })
          .then("stop", [&] { c.window->cmdStop->click(); });
      // start() is used instead of c.run(), because c.run() would load the window a second time
      // and this test has already loaded it.
      script.start();
      QTRY_VERIFY_WITH_TIMEOUT(script.done() && !c.window->runInProgress(), 30000);
      QVERIFY2(script.failures().isEmpty(), qPrintable(script.failures().join("; ")));
    }
    {
      Console c(false);
      std::ofstream(c.folder.file("quorlin.conf")) << "[queue]\nretry_seconds=0\n";
      c.window->load();
      QTRY_VERIFY(c.status().startsWith("ERROR: "));
      // 2.5 seconds is more than twice the one-second interval used above, so a retry at that pace
      // would have created a second engine by now.
      QTest::qWait(2500);
      QCOMPARE(c.engine.created, 1);
      QVERIFY(c.runningButtons());
    }
  }

  // The state panel: the queue's file, the waiting count as the loop
  // counts it (held by the stand-in engine's gate, which the test opens),
  // and this server among the servers alive.
  void statePanelShowsQueueWaitingAndServers() {
    Console c;
    const std::string gate = c.folder.file("gate");
    c.engine.standIn.gate = gate;
    for (int i = 0; i < 3; ++i) c.folder.addRequest("rptTest", "RTF");
    Script script([&] { c.window->close(); });
    script.when("first report held", [&] { return c.engine.created == 1 && c.window->lblWaiting->text() == "3"; })
        .then("open the gate", [&] { std::ofstream(gate) << "open"; })
        .when("all produced", [&] { return c.folder.incompleteCount() == 0 && c.window->lblWaiting->text() == "0"; })
        .then("stop", [&] { c.window->cmdStop->click(); })
        .when("run ended", [&] { return !c.window->runInProgress(); });
    QVERIFY(c.run(script));
    QVERIFY2(script.failures().isEmpty(), qPrintable(script.failures().join("; ")));
    QCOMPARE(c.window->lblWaiting->text(), QString("not counted while the queue is stopped"));
    QCOMPARE(c.window->lblQueue->text(), QString::fromStdString(c.folder.file("Reportqueue.mdb")));
    const QString servers = c.window->lblServers->text();
    QVERIFY2(servers.endsWith(QString(", folder %1 (this server)").arg(QString::fromStdString(c.folder.path()))),
             qPrintable(servers));
    QVERIFY(!servers.contains('\n'));
  }

  // A PostgreSQL queue is shown by its URI with the password hidden.
  void queueUriShownWithoutPassword() {
    Console c(false);
    // Nothing listens on port 1: the queue is out of reach and tried again,
    // the label stays; neither it nor the status shows the password.
    std::ofstream(c.folder.file("quorlin.conf")) << "[queue]\nurl=postgresql://ada:s3cret@127.0.0.1:1/quorlin\n";
    // The run keeps trying inside the window's loop, so the checks run from
    // the script's timers there.
    Script script([&] { c.window->close(); });
    script.when("out of reach", [&] { return c.status().startsWith("The queue postgresql://ada:"); })
        .check("status", [&] { return c.status().contains(" is unreachable: ") && !c.status().contains("s3cret"); })
        .check("queue label", [&] {
          const QString shown = c.window->lblQueue->text();
          return shown.startsWith("postgresql://ada:") && shown.endsWith("@127.0.0.1:1/quorlin") &&
                 !shown.contains("s3cret");
        })
        .then("stop", [&] { c.window->cmdStop->click(); });
    script.start();
    c.window->load();
    QTRY_VERIFY_WITH_TIMEOUT(script.done() && !c.window->runInProgress(), 30000);
    QVERIFY2(script.failures().isEmpty(), qPrintable(script.failures().join("; ")));
  }

  // The last success and the last failure show whole, wrapped inside the
  // window, which grows to hold them; widened, the texts take fewer lines.
  // A success leaves the last failure in place.
  void lastSuccessAndFailureShownWhole() {
    Console c;
    const std::string missing =
        c.folder.file(QString("a-requester-folder-with-a-long-name/").repeated(5).toStdString() + "sales.mdb");
    const int failed = c.folder.addRequest("rptMissing", "RTF", missing);
    int good = 0;
    auto wholeInside = [&](QLabel* l) {
      const QRect inWindow(l->mapTo(c.window.get(), QPoint(0, 0)), l->size());
      return l->height() >= l->heightForWidth(l->width()) && c.window->rect().contains(inWindow);
    };
    Script script([&] { c.window->close(); });
    script.when("failure shown", [&] { return c.complete(failed); })
        .pause("shown", 50)
        .check("whole failure", [&] {
          const QString t = c.window->lblFailure->text();
          return t.contains(QString("Request %1 (report 'rptMissing', database '%2'): ")
                                .arg(failed)
                                .arg(QString::fromStdString(missing))) &&
                 t.endsWith(QString::fromStdString(*c.folder.row(failed)->errorMessage)) &&
                 wholeInside(c.window->lblFailure);
        })
        .then("a good request", [&] { good = c.folder.addRequest("rptTest", "RTF"); })
        .when("served", [&] { return good && c.complete(good); })
        .pause("shown", 50)
        .check("success shown, failure kept", [&] {
          return c.window->lblSuccess->text().endsWith(
                     QString("Request %1 (report 'rptTest', database '%2'): Report%1.RTF")
                         .arg(good)
                         .arg(QString::fromStdString(c.folder.file("Reportqueuearchive.mdb")))) &&
                 c.window->lblFailure->text().contains(QString("Request %1 ").arg(failed));
        })
        .then("stop", [&] { c.window->cmdStop->click(); })
        .when("run ended", [&] { return !c.window->runInProgress(); });
    QVERIFY(c.run(script));
    QVERIFY2(script.failures().isEmpty(), qPrintable(script.failures().join("; ")));
    const int narrowHeight = c.window->height();
    const int narrowLines = c.window->lblFailure->height();
    c.window->resize(c.window->width() * 3, c.window->height());
    QVERIFY(wholeInside(c.window->lblFailure) && wholeInside(c.window->lblSuccess));
    QVERIFY(c.window->lblFailure->height() < narrowLines);
    QVERIFY(c.window->height() < narrowHeight);
    QVERIFY(c.window->lblStatus->width() > 300 * 2);
  }

  // Settings and Test open with their frames inside the screen's available
  // area, centred on the main window where there is room, wherever the
  // main window lies (here also at the area's edges).
  void dialogsOpenOnScreen_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("corner");
    for (const char* b : {"cmdSettings", "cmdTest"})
      for (const char* at : {"top left", "bottom right", "middle"}) QTest::newRow(qPrintable(QString(b) + " " + at)) << b << at;
  }
  void dialogsOpenOnScreen() {
    QFETCH(QString, button);
    QFETCH(QString, corner);
    Console c;
    const QRect area = c.window->screen()->availableGeometry();
    QRect opened;
    Script script([&] { c.window->close(); });
    script.when("running", [&] { return c.status() == kWaiting; })
        .then("place", [&] {
          QRect f = c.window->frameGeometry();
          if (corner == "top left") f.moveTopLeft(area.topLeft());
          else if (corner == "bottom right") f.moveBottomRight(area.bottomRight());
          else f.moveCenter(area.center());
          c.window->move(f.topLeft());
        })
        .pause("placed", 50)
        .thenLater("open", [&] { c.window->findChild<QPushButton*>(button)->click(); })
        .when("open", [&] { return modalDialog() != nullptr; })
        .pause("shown", 50)
        .then("measure", [&] {
          opened = modalDialog()->frameGeometry();
          modalDialog()->close();
        })
        .pause("activation handled", 100)
        .then("stop", [&] { c.window->cmdStop->click(); })
        .when("run ended", [&] { return !c.window->runInProgress(); });
    QVERIFY(c.run(script));
    QVERIFY2(script.failures().isEmpty(), qPrintable(script.failures().join("; ")));
    QVERIFY2(area.contains(opened), qPrintable(QString("%1,%2 %3x%4").arg(opened.x()).arg(opened.y())
                                                   .arg(opened.width()).arg(opened.height())));
    // Centred to the pixel (halves round either way).
    if (corner == "middle") QVERIFY((opened.center() - c.window->frameGeometry().center()).manhattanLength() <= 2);
  }

  // After "Create Test Report" the Test window stays, no longer modal, and
  // tells the test's outcome until the operator closes it: the file, or
  // the error text.
  void testWindowShowsOutcome_data() {
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("success") << true;
    QTest::newRow("failure") << false;
  }
  void testWindowShowsOutcome() {
    QFETCH(bool, succeeds);
    Console c;
    if (!succeeds) c.engine.standIn.failOn["OpenReport"] = "The report 'rptTest' is not in the database.";
    quorlin::console::frmTest* shown = nullptr;
    QString course;
    Script script([&] { c.window->close(); });
    script.when("running", [&] { return c.status() == kWaiting; })
        .thenLater("open", [&] { c.window->cmdTest->click(); })
        .when("open", [&] { return modalDialog() != nullptr; })
        .then("create", [&] { modalDialog()->findChild<QPushButton*>("cmdCreateReport")->click(); })
        .when("outcome", [&] {
          shown = c.window->testWindow();
          course = shown ? shown->lblOutcome->text() : QString();
          return course.startsWith("Done") || course.startsWith("Failed");
        })
        .check("still open, not modal", [&] {
          return shown->isVisible() && modalDialog() == nullptr && shown->cmdClose->isVisible();
        })
        .then("close it", [&] { shown->cmdClose->click(); })
        .when("closed", [&] { return c.window->testWindow() == nullptr; })
        .pause("activation handled", 100)
        .then("stop", [&] { c.window->cmdStop->click(); })
        .when("run ended", [&] { return !c.window->runInProgress(); });
    QVERIFY(c.run(script));
    QVERIFY2(script.failures().isEmpty(), qPrintable(script.failures().join("; ")));
    QVERIFY2(course.startsWith(succeeds ? "Done: request 1 wrote Report1.PDF in " : "Failed: request 1: "),
             qPrintable(course));
    if (succeeds) QVERIFY(course.endsWith(QString::fromStdString(c.window->serverSettings().ReportDirectory) + "."));
    else QVERIFY(course.contains("The report 'rptTest' is not in the database."));
  }

  // A status text too long for the status line ends in "…" on its second
  // line and shows whole on hover; text() keeps it whole.
  void longStatusIsElidedWithTheWholeTextOnHover() {
    Console c(false);
    auto* label = c.window->lblStatus;
    const QString longText = "ERROR: " + QString("the queue database could not be read ").repeated(6);
    // The sentence has 37 characters with its trailing space, so the text is 7 + 6 * 37 = 229
    // characters long, too much for the two lines of the label.
    label->setWholeText(longText);
    QCOMPARE(label->text(), longText);
    QVERIFY(!label->fits());
    QCOMPARE(label->toolTip(), longText);
    QImage picture(label->size(), QImage::Format_RGB32);
    // Rendering into a picture runs the label's paint code on the shortened text without showing
    // the window. The picture is not compared with anything.
    label->render(&picture);
    // Going back to a short text shows that the tooltip is removed again, not left over from the
    // long one.
    label->setWholeText(kPressStart);
    QVERIFY(label->fits());
    QCOMPARE(label->toolTip(), QString());
  }

  // An engine that cannot start ends the run with its message.
  void engineFailureShown() {
    Console c;
    // This has to be set before load(), which begins the run that tries to start the engine.
    c.engine.failStart = true;
    c.window->load();
    QTRY_COMPARE(c.status(), QString("ERROR: The report engine cannot be started"));
    QVERIFY(c.runningButtons());
  }

  // A modal dialog holds the loop at its yield; once it closes the queue
  // goes on in the same run, and no second run starts.
  void modalDialogHoldsLoop_data() {
    QTest::addColumn<QString>("button");
    QTest::newRow("Settings") << "cmdSettings";
    QTest::newRow("Test") << "cmdTest";
  }
  void modalDialogHoldsLoop() {
    // The row holds an object name, which findChild uses to pick the button, so the names set on
    // the buttons must match these strings.
    QFETCH(QString, button);
    Console c;
    int sequence = 0;
    Script script([&] { c.window->close(); });
    // The click that opens the dialog does not return until the dialog closes, hence thenLater
    // instead of then. The 1500 ms pause gives the loop time to serve the request if it were not
    // held, so a request still open afterwards shows the hold. One engine created at the end shows
    // that closing the dialog, which activates the window, began no second run.
    script.when("running", [&] { return c.status() == kWaiting; })
        .thenLater("open dialog",
                   [&] { c.window->findChild<QPushButton*>(button)->click(); })
        .when("dialog open", [&] { return modalDialog() != nullptr; })
        .then("request", [&] { sequence = c.folder.addRequest("rptTest", "XLS"); })
        .pause("loop would have seen it", 1500)
        .check("held", [&] { return !c.complete(sequence); })
        .then("close dialog", [&] { modalDialog()->close(); })
        .when("produced", [&] { return c.complete(sequence); })
        .pause("activation handled", 100)
        .check("same run", [&] { return c.engine.created == 1 && c.runningButtons(); })
        .then("stop", [&] { c.window->cmdStop->click(); })
        .when("run ended", [&] { return !c.window->runInProgress(); });
    QVERIFY(c.run(script));
    QVERIFY2(script.failures().isEmpty(), qPrintable(script.failures().join("; ")));
    QCOMPARE(c.engine.maxLive, 1);
  }

  // After Stop, closing a dialog makes the window active with no run in
  // progress, and the queue starts again.
  void dialogAfterStopRestarts() {
    Console c;
    Script script([&] { c.window->close(); });
    script.when("running", [&] { return c.status() == kWaiting; })
        .then("stop", [&] { c.window->cmdStop->click(); });
    // This first script ends with the run over and the window still open. That is the state the
    // second half needs: a dialog closing while no run is in progress.
    QVERIFY(c.run(script));
    QCOMPARE(c.engine.created, 1);
    Script again([&] { c.window->close(); });
    again.when("dialog open", [&] { return modalDialog() != nullptr; })
        .then("cancel", [&] { modalDialog()->close(); })
        .when("running again", [&] { return c.status() == kWaiting && c.engine.created == 2; })
        .check("running buttons", [&] { return c.runningButtons(); })
        .then("stop", [&] { c.window->cmdStop->click(); });
    again.start();
    // The script is started first and the click is left to the event loop. The click stays inside
    // the dialog until it closes, and it is a step of the script that closes it, so a direct click
    // before start() would hang here.
    QTimer::singleShot(0, [&] { c.window->cmdSettings->click(); });
    QTRY_VERIFY_WITH_TIMEOUT(again.done() && !c.window->runInProgress(), 30000);
    QVERIFY2(again.failures().isEmpty(), qPrintable(again.failures().join("; ")));
    QCOMPARE(c.engine.maxLive, 1);
  }

  // Start while the stopped run still finishes its pass: the new run waits
  // for the old one to end, and the two never overlap.
  void startDuringFinishingPassWaits() {
    Console c;
    // Each report is slowed by 150 ms, so after the first of three is produced the pass still has
    // work left when Stop and Start are clicked.
    c.engine.delayMs = 150;
    int first = 0, last = 0;
    Script script([&] { c.window->close(); });
    script.when("running", [&] { return c.status() == kWaiting; })
        .then("three requests", [&] {
          // Two of the three numbers are kept: completion of the first tells the script that the
          // pass is under way, and completion of the last shows that the pass was carried to its
          // end.
          first = c.folder.addRequest("rptTest", "RTF");
          c.folder.addRequest("rptTest", "RTF");
          last = c.folder.addRequest("rptTest", "RTF");
        })
        .when("first produced", [&] { return c.complete(first); })
        .then("stop and start", [&] {
          // Both clicks sit in one step so that Start arrives while the stopped run is still
          // finishing its pass.
          c.window->cmdStop->click();
          c.window->cmdStart->click();
        })
        .check("start waits", [&] {
          // The engine count tells waiting from running: the status already reads
          // "Initializing...", yet the second engine is not created until the first run is over.
          return c.runningButtons() && c.status() == "Initializing..." && c.engine.created == 1;
        })
        .when("second run", [&] { return c.engine.created == 2 && c.status() == kWaiting; })
        .check("pass was finished", [&] { return c.complete(last); })
        .then("stop", [&] { c.window->cmdStop->click(); });
    QVERIFY(c.run(script));
    QVERIFY2(script.failures().isEmpty(), qPrintable(script.failures().join("; ")));
    QCOMPARE(c.engine.maxLive, 1);
    QCOMPARE(c.engine.quits, 2);
  }

  // Exit from the tray menu unloads: QueueRunning cleared, the program told
  // to end, the run over after its pass; the window is not restarted.
  void exitUnloads() {
    Console c;
    Script script([&] { c.window->close(); });
    script.when("running", [&] { return c.status() == kWaiting; })
        .then("minimise", [&] { c.window->showMinimized(); })
        .pause("no tray", 100)
        .check("not hidden without a tray", [&] { return c.window->isVisible(); })
        .then("exit", [&] { c.window->mPopExit->trigger(); })
        .check("unloaded", [&] {
          return c.window->unloaded() && queue::QueueRunning == 0 && c.programEnds == 1;
        });
    QVERIFY(c.run(script));
    QVERIFY2(script.failures().isEmpty(), qPrintable(script.failures().join("; ")));
    QVERIFY(!c.window->isVisible());
    QCOMPARE(c.engine.quits, 1);
    // The activation handler is called by hand, as if the window had become active again. On a
    // loaded window with no run in progress that restarts the queue; after unloading, the engine
    // count must stay at 1.
    c.window->becameActive();
    QCOMPARE(c.engine.created, 1);
  }

  // The engine's window passes a request's terms to the engine it wraps: a
  // wrapper that dropped them would run every request without its limits
  // and values.
  void engineWindowPassesTheRequestsTerms() {
    StandInLog log;
    log.pages = 3;
    auto app = quorlin::console::windowedFactory([&] { return makeStandInAccess(log); })();
    ProgramFolder folder;
    folder.createQueue();
    app->OpenCurrentDatabase(folder.file("Reportqueuearchive.mdb"), false, "");
    queue::RequestTerms terms;
    terms.values[0] = "Ms. Ada";
    terms.limits.pages = 2;
    {
      queue::RequestScope request(*app, terms);
      QVERIFY_THROWS_EXCEPTION(queue::AutomationError,
                               app->DoCmd().OpenReport("rptTest", queue::acViewPreview, "", queue::acWindowNormal));
    }
    QCOMPARE(log.requests.size(), std::size_t{1});
    QCOMPARE(log.requests[0][0], std::optional<std::string>("Ms. Ada"));
    QVERIFY(log.calls.back() == "endRequest");
    app->DoCmd().OpenReport("rptTest", queue::acViewPreview, "", queue::acWindowNormal);
  }

  // With HideAccess "No" the engine's window shows while a run lasts and
  // names the open database; with "Yes" it stays hidden.
  void engineWindowFollowsHideAccess() {
    // 1 is the list position of "No"; the default 0 is "Yes", as settingsDialogShowsDefaults
    // checks.
    Console c(true, [](ServerSettings& s) { s.HideAccess = 1; });
    // The engine's window is searched for among the top-level widgets on each call, since the
    // fixture holds no pointer to it. The result is null when there is none.
    auto engineWindow = [] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* e = dynamic_cast<quorlin::console::EngineWindow*>(w)) return e;
      // The cast is needed because all returns of a lambda without a declared type must agree; a
      // bare nullptr has a type of its own and would not compile.
      return static_cast<quorlin::console::EngineWindow*>(nullptr);
    };
    int sequence = 0;
    Script script([&] { c.window->close(); });
    script.when("running", [&] { return c.status() == kWaiting; })
        .then("request", [&] { sequence = c.folder.addRequest("rptTest", "XLS"); })
        .when("produced", [&] { return c.complete(sequence); })
        .check("shown with its database", [&] {
          auto* e = engineWindow();
          // The pointer is tested first, so a missing window fails the check without being used.
          // One request gives one page picture here, while startupRunsQueue, where the window is
          // hidden, expects none.
          return e && e->isVisible() &&
                 e->databaseText() == c.folder.file("Reportqueuearchive.mdb") &&
                 e->windowTitle().endsWith("Reportqueuearchive.mdb") && e->showsPage() &&
                 c.pagePictures == 1;
        })
        .then("stop", [&] { c.window->cmdStop->click(); })
        .when("run ended", [&] { return !c.window->runInProgress(); });
    QVERIFY(c.run(script));
    QVERIFY2(script.failures().isEmpty(), qPrintable(script.failures().join("; ")));
    QCOMPARE(c.engine.visibleCalls, std::vector<std::string>{"1"});
    // After the run the window may be gone or just hidden; both count as not shown.
    QVERIFY(!engineWindow() || !engineWindow()->isVisible());
  }

  // Position, visible text and queued code are separate columns because they need not agree:
  // position 3 reads "XLS (Raw Data)" but queues "RAW".
  void testFormats_data() {
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("code");
    QTest::newRow("PDF") << 0 << "PDF" << "PDF";
    QTest::newRow("RTF") << 1 << "RTF" << "RTF";
    QTest::newRow("XLS") << 2 << "XLS" << "XLS";
    QTest::newRow("raw") << 3 << "XLS (Raw Data)" << "RAW";
    QTest::newRow("SNP") << 4 << "SNP" << "SNP";
  }
  void testFormats() {
    QFETCH(int, position);
    QFETCH(QString, item);
    QFETCH(QString, code);
    frmTest dialog;
    QCOMPARE(dialog.ReportFormatCombo->itemText(position), item);
    dialog.ReportFormatCombo->setCurrentIndex(position);
    // setCurrentIndex does not emit activated, which Qt keeps for a choice made by the user, so
    // the signal is emitted by hand to imitate one.
    emit dialog.ReportFormatCombo->activated(position);
    dialog.cmdCreateReport->click();
    QCOMPARE(QString::fromStdString(queue::PendingTestFormat), code);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
  }

  void testDialog() {
    frmTest dialog;
    QCOMPARE(dialog.windowTitle(), QString("Vantrel - Quorlin Test"));
    QCOMPARE(dialog.ReportFormatCombo->count(), 5);
    QCOMPARE(dialog.Label6->text(), QString("Report Format:"));
    QCOMPARE(dialog.cmdCreateReport->text(), QString("Create Test Report"));
    QCOMPARE(dialog.Label1->text(),
             QString("Note: Please set all appropriate Quorlin settings before trying any "
                     "tests.  See the Quorlin instructions for more details."));
    const QList<QWidget*> order = {dialog.ReportFormatCombo, dialog.cmdCreateReport};
    QCOMPARE(tabOrder(&dialog, order), order);
    dialog.hide();
    // Untouched, the preselected PDF is queued.
    dialog.cmdCreateReport->click();
    QCOMPARE(queue::PendingTestFormat, std::string("PDF"));
    // The list has positions 0 to 4, so -1, which a combo reports when nothing is selected, and 5
    // are the nearest values outside it. Both give an empty code.
    QCOMPARE(quorlin::console::testFormatForPosition(-1), std::string());
    QCOMPARE(quorlin::console::testFormatForPosition(5), std::string());

    // A typed-over list chooses nothing: the earlier wish stays.
    queue::PendingTestFormat = "RTF";
    // The earlier wish is RTF and not the preselected PDF, so a button that fell back to the
    // preselection would be noticed.
    frmTest typed;
    typed.show();
    QTest::keyClicks(typed.ReportFormatCombo->lineEdit(), "DOC");
    typed.cmdCreateReport->click();
    QCOMPARE(queue::PendingTestFormat, std::string("RTF"));

    // Closing any other way changes nothing.
    frmTest closed;
    closed.show();
    closed.ReportFormatCombo->setCurrentIndex(3);
    // Position 3 would queue RAW. The choice is made in full, signal included, to show that it is
    // the button that stores the code and not the selection.
    emit closed.ReportFormatCombo->activated(3);
    closed.close();
    QCOMPARE(queue::PendingTestFormat, std::string("RTF"));
  }

  void settingsDialogShowsDefaults() {
    ProgramFolder f;
    RecordingSink sink;
    ServerSettings s;
    frmSettings d(f.path(), s, sink);
    QCOMPARE(d.windowTitle(), QString("Vantrel - Quorlin Settings"));
    QCOMPARE(d.size(), QSize(492, 267));
    QCOMPARE(d.MaxReports->text(), QString("200"));
    QCOMPARE(d.ReportDirectory->text(), QString("/var/www/html/reports"));
    QCOMPARE(d.PDFCombo->currentText(), QString("Win2PDF"));
    QCOMPARE(d.QueryDelimiter->text(), QString("|"));
    QCOMPARE(d.StartupCombo->currentText(), QString("Full Screen"));
    QCOMPARE(d.HideAccessCombo->currentText(), QString("Yes"));
    QCOMPARE(d.MaxReports->geometry(), QRect(168, 16, 81, 19));
    QCOMPARE(d.OKButton->geometry(), QRect(104, 192, 113, 33));
    QCOMPARE(d.CancelButton->geometry(), QRect(256, 192, 105, 33));
    const QList<QWidget*> order = {d.MaxReports, d.ReportDirectory, d.PDFCombo,
                                   d.QueryDelimiter, d.StartupCombo, d.HideAccessCombo,
                                   d.OKButton, d.CancelButton};
    QCOMPARE(tabOrder(&d, order), order);
    QStringList labels;
    // The labels are collected by their text, since these captions are not reached through named
    // members here. The trailing spaces in the expected strings are part of the captions.
    for (QLabel* l : d.findChildren<QLabel*>()) labels << l->text();
    QVERIFY(labels.contains("(Maximum report files on server) "));
    QVERIFY(labels.contains("(For reports with multiple queries) "));
    QVERIFY(labels.contains("Hide Access Instance:"));
    // OK with nothing changed writes the default file.
    d.OKButton->click();
    QFile file(QString::fromStdString(f.file("REPORTS.DAT")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // One value per line, each ended by CR LF, with texts in double quotes: maximum reports,
    // report folder, PDF list position, delimiter, start-up mode and Hide Access. Win2PDF is
    // position 1; Full Screen and Yes are both 0.
    QCOMPARE(file.readAll(),
             QByteArray("200\r\n\"/var/www/html/reports\"\r\n1\r\n\"|\"\r\n0\r\n0\r\n"));
    QVERIFY(sink.messages.isEmpty());
  }

  void settingsDialogCancelChangesNothing() {
    ProgramFolder f;
    RecordingSink sink;
    ServerSettings s;
    frmSettings d(f.path(), s, sink);
    d.show();
    d.MaxReports->setText("500");
    d.ReportDirectory->setText("/tmp/elsewhere");
    // Position 0 differs from the default 1, so PdfDriver still being 1 below shows that the
    // choice was dropped.
    d.PDFCombo->setCurrentIndex(0);
    emit d.PDFCombo->activated(0);
    d.QueryDelimiter->setText(";");
    d.CancelButton->click();
    QCOMPARE(d.result(), int(QDialog::Rejected));
    QCOMPARE(s.MaxReports, std::int16_t{200});
    QCOMPARE(s.ReportDirectory, std::string("/var/www/html/reports"));
    QCOMPARE(s.PdfDriver, std::int16_t{1});
    QCOMPARE(s.QueryDelimiter, std::string("|"));
    // The settings object and the disk are checked separately: Cancel must neither touch the
    // caller's values nor create the file.
    QVERIFY(!QFile::exists(QString::fromStdString(f.file("REPORTS.DAT"))));
  }

  void settingsDialogOkSaves() {
    ProgramFolder f;
    RecordingSink sink;
    ServerSettings s;
    {
      frmSettings d(f.path(), s, sink);
      d.show();
      // 50 is below the accepted minimum, so OK stores 100. The raised value is checked in the
      // settings, in the file and in a reopened dialog.
      d.MaxReports->setText("50");
      // Typing into the combo leaves text that matches no item. OK then stores -1 for this list,
      // while the untouched PDF list keeps its 1.
      QTest::keyClicks(d.HideAccessCombo->lineEdit(), "x");  // typed over
      // The file could not read a double quote back; the field refuses it.
      d.ReportDirectory->clear();
      // The text is typed key by key because setText would bypass a line edit's input check. Of
      // /srv/"web" the two quotes are refused, which leaves /srv/web.
      QTest::keyClicks(d.ReportDirectory, "/srv/\"web\"");
      d.OKButton->click();
      QCOMPARE(d.result(), int(QDialog::Accepted));
    }
    QCOMPARE(s.MaxReports, std::int16_t{100});
    QCOMPARE(s.HideAccess, std::int16_t{-1});
    QCOMPARE(s.PdfDriver, std::int16_t{1});
    QFile file(QString::fromStdString(f.file("REPORTS.DAT")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(),
             QByteArray("100\r\n\"/srv/web\"\r\n1\r\n\"|\"\r\n0\r\n-1\r\n"));
    frmSettings reopened(f.path(), s, sink);
    QCOMPARE(reopened.MaxReports->text(), QString("100"));
    // The stored -1 selects no item, so the reopened list comes up empty instead of falling back
    // to "Yes".
    QCOMPARE(reopened.HideAccessCombo->currentIndex(), -1);
    QCOMPARE(reopened.HideAccessCombo->currentText(), QString());
    QVERIFY(sink.messages.isEmpty());
  }

  // A hand-edited list value outside the list shows no item, and an OK that
  // did not touch that list keeps it.
  void settingsDialogKeepsUntouchedOddValue() {
    ProgramFolder f;
    RecordingSink sink;
    ServerSettings s;
    // 7 matches no item of the list, so the combo can show nothing for it. Storing the combo's
    // position on every OK would turn it into -1; it must stay 7 because nothing was chosen in
    // that list.
    s.PdfDriver = 7;
    frmSettings d(f.path(), s, sink);
    QCOMPARE(d.PDFCombo->currentIndex(), -1);
    d.OKButton->click();
    QCOMPARE(s.PdfDriver, std::int16_t{7});
  }
};

int main(int argc, char** argv) {
  // QApplication picks its platform plugin while it is constructed, so the variable must be set
  // before that. It also replaces a value set by the caller, which keeps the tests free of a
  // display and a tray.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ConsoleGuiTest test;
  // qExec returns the number of failed tests, so the process exits with 0 when all of them pass.
  return QTest::qExec(&test, argc, argv);
}

#include "console_gui_test.moc"
