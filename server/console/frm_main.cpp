/*
 * Builds the console window and drives the polling loop from inside start(), on the same thread
 * that handles the window's events. RunQueue reaches the window only through context_: status
 * texts come in through Status, and each yield lets pending events run. So stop(), closeEvent(), a
 * dialog or another start() can run nested inside a start() that is still on the stack. Those
 * handlers set flags and clear queue::QueueRunning, and the outer start() reads the flags when
 * control returns to it. load() comes once after construction and leads to the first start()
 * through a queued call.
 */
#include "server/console/frm_main.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include "config/config.h"
#include "server/console/eliding_label.h"
#include "server/console/engine_window.h"
#include "server/console/frm_test.h"
#include "server/console/program_icon.h"
#include "server/console/system_tray.h"
#include "server/console/form_controls.h"
#include "server/console/settings_dialog.h"

namespace quorlin::console {

namespace {
constexpr const char* kPressStart = "Press Start to initialize the Quorlin.";
}  // namespace

// Hands the loop's texts on to the window's private setters, which a nested class may call. It
// holds a plain reference, so it must not outlive the form; the form owns it through status_.
class frmMain::Status : public queue::StatusLine {
 public:
  explicit Status(frmMain& form) : form_(form) {}
  void setStatus(const std::string& text) override { form_.setStatus(text); }
  void setLastFailure(const std::string& text) override { form_.setLastFailure(text); }

 private:
  frmMain& form_;
};

// The loop's turn to the window system: every pending event is handled.
class frmMain::EventYield : public queue::Yield {
 public:
  void yield() override { QCoreApplication::processEvents(QEventLoop::AllEvents); }
};

// Only addresses of members are handed out here, so it does not matter that the settings are still
// unread: load() fills serverSettings_ before the first run.
frmMain::frmMain(ConsoleSetup setup)
    : setup_(std::move(setup)), status_(std::make_unique<Status>(*this)),
      yield_(std::make_unique<EventYield>()) {
  using settings::placeTwips;
  setObjectName("frmMain");
  setWindowTitle("Vantrel - Quorlin (version 2)");
  setWindowIcon(programIcon());
  setFont(settings::formFont(false));
  // At 96 DPI this is 4680 / 15 = 312 by 2025 / 15 = 135 pixels.
  settings::setClientSizeTwips(this, 4680, 2025);

  auto button = [this](const char* name, const char* caption, int l, int t, int w, int h) {
    auto* b = new QPushButton(caption, this);
    b->setObjectName(name);
    b->setAutoDefault(false);
    placeTwips(b, l, t, w, h);
    return b;
  };
  cmdStart = button("cmdStart", "Start", 120, 180, 1815, 495);
  cmdStop = button("cmdStop", "Stop", 120, 780, 1815, 495);
  lblStatus = new ElidingLabel("Status message", this);
  lblStatus->setObjectName("lblStatus");
  lblStatus->setFont(settings::formFont(true));
  lblStatus->setWordWrap(true);
  lblStatus->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  placeTwips(lblStatus, 120, 1560, 4455, 435);
  // One line in the free band between the buttons and the status line.
  lblFailure = new ElidingLabel(QString(), this, 1);
  lblFailure->setObjectName("lblFailure");
  lblFailure->setFont(settings::formFont(false));
  lblFailure->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // The buttons end at 780 + 495 = 1275 and the status line begins at 1560, so a line from 1305 to
  // 1305 + 240 = 1545 touches neither.
  placeTwips(lblFailure, 120, 1305, 4455, 240);
  lblFailure->hide();
  cmdSettings = button("cmdSettings", "Settings...", 2280, 780, 1095, 495);
  cmdTest = button("cmdTest", "Test...", 3480, 780, 1095, 495);
  imgBlinker = new QLabel(this);
  imgBlinker->setObjectName("imgBlinker");
  imgBlinker->setPixmap(programIcon32());
  // 480 twips are 32 pixels only at 96 DPI; at another DPI the picture is stretched to fill the
  // label.
  imgBlinker->setScaledContents(true);
  placeTwips(imgBlinker, 3360, 120, 480, 480);

  setTabOrder(cmdStart, cmdStop);
  setTabOrder(cmdStop, cmdSettings);
  setTabOrder(cmdSettings, cmdTest);

  mPopupSys = new QMenu("&SysTray", this);
  mPopupSys->setObjectName("mPopupSys");
  mPopRestore = mPopupSys->addAction("&Restore");
  mPopRestore->setObjectName("mPopRestore");
  mPopExit = mPopupSys->addAction("&Exit");
  mPopExit->setObjectName("mPopExit");

  tray_ = new SystemTray(
      mPopupSys, [this] { restore(); },
      [this] {
        // Without a tray a hidden window could never be reached again.
        if (!isVisible() && !unloaded_) restore();
      },
      this);

  connect(cmdStart, &QPushButton::clicked, this, [this] { start(); });
  connect(cmdStop, &QPushButton::clicked, this, [this] { stop(); });
  connect(cmdSettings, &QPushButton::clicked, this, [this] { openSettings(); });
  connect(cmdTest, &QPushButton::clicked, this, [this] { openTest(); });
  connect(mPopRestore, &QAction::triggered, this, [this] { restore(); });
  connect(mPopExit, &QAction::triggered, this, [this] { close(); });

  context_.programFolder = setup_.programFolder;
  // The loop sees this very object, the one the settings dialog also works on, and not a copy.
  context_.settings = &serverSettings_;
  context_.startAccess = windowedFactory(setup_.startAccess, setup_.enginePage);
  context_.status = status_.get();
  context_.yield = yield_.get();

  // One timeout gives one retry; if that run fails too, start() schedules the next.
  retryTimer_.setSingleShot(true);
  connect(&retryTimer_, &QTimer::timeout, this, [this] {
    if (!runInProgress_ && !unloaded_ && !stoppedSinceRun_) start();
  });
}

frmMain::~frmMain() = default;

void frmMain::setStatus(const std::string& text) {
  lblStatus->setWholeText(QString::fromStdString(text));
  // Painted at once: the loop may be busy with a report before its next yield.
  if (lblStatus->isVisible()) lblStatus->repaint();
  if (setup_.statusObserver) setup_.statusObserver(text);
}

void frmMain::setLastFailure(const std::string& text) {
  if (text.empty()) {
    lblFailure->hide();
    lblFailure->setWholeText(QString());
    return;
  }
  lblFailure->setWholeText("Last failure: " + QString::fromStdString(text));
  lblFailure->show();
  lblFailure->repaint();
}

void frmMain::load() {
  cmdStart->setEnabled(true);
  cmdStop->setEnabled(false);
  setStatus(kPressStart);
  settings::LoadSettings(setup_.programFolder, serverSettings_, *setup_.messages);
  // 1 is the position of "Minimized" in the settings dialog's StartupCombo. Any other value, even
  // one outside that list, leaves the window state alone.
  if (serverSettings_.StartupMode == 1) setWindowState(windowState() | Qt::WindowMinimized);
  // Minimised with a tray to restore from, the window starts hidden; with
  // no tray it shows minimised, so it stays reachable.
  if (!(isMinimized() && QSystemTrayIcon::isSystemTrayAvailable())) {
    show();
    repaint();
  }
  tray_->add();
  becomeActiveLater();
}

// Queued, because start() returns only when its run ends: a direct call would hold up load() and
// the dialog handlers for the whole run.
void frmMain::becomeActiveLater() {
  QMetaObject::invokeMethod(this, [this] { becameActive(); }, Qt::QueuedConnection);
}

// The check for a run matters because start() would otherwise note a waiting start and add a run
// after the present one. With no run in progress a closing dialog starts one even if Stop was
// pressed before.
void frmMain::becameActive() {
  if (!runInProgress_ && !unloaded_) start();
}

void frmMain::start() {
  if (unloaded_) return;
  // Switched before the first yield, so that Stop can already be clicked while the run is being
  // set up.
  cmdStart->setEnabled(false);
  cmdStop->setEnabled(true);
  setStatus("Initializing...");
  if (runInProgress_) {
    // Never a second run beside or inside this one: the run in progress is
    // finishing its pass after a Stop, and the new one follows it.
    startWaiting_ = true;
    return;
  }
  retryTimer_.stop();
  runInProgress_ = true;
  // Leaving the loop before RunQueue was ever called must not look like a failure, which would
  // schedule a retry.
  queue::RunEnd end = queue::RunEnd::Stopped;
  do {
    startWaiting_ = false;
    stoppedBeforeRun_ = false;
    stoppedSinceRun_ = false;
    // Lets the new status and buttons be painted and takes clicks already waiting. A Stop handled
    // here has no run to end yet, so stoppedBeforeRun_ carries it to the next line.
    yield_->yield();
    if (stoppedBeforeRun_ || unloaded_) break;
    end = queue::RunQueue(context_);
  } while (startWaiting_ && !unloaded_);
  runInProgress_ = false;
  if (end == queue::RunEnd::Failed && !stoppedSinceRun_ && !unloaded_) scheduleRetry();
}

void frmMain::scheduleRetry() {
  // Read at each failure, so a changed file counts from the next one.
  const int seconds = config::loadConfig(setup_.programFolder).queue.retrySeconds;
  // Zero or less means no retry. While the timer waits, the buttons stay as start() left them, so
  // Stop is enabled and cancels the retry.
  if (seconds > 0) retryTimer_.start(std::chrono::seconds(seconds));
}

// Does not wait for the run: called from a yield, it has to return before RunQueue can go on and
// end.
void frmMain::stop() {
  queue::QueueRunning = 0;
  stoppedSinceRun_ = true;
  retryTimer_.stop();
  // Takes back a waiting start as well, so Stop, Start, Stop within one pass leaves no new run
  // behind.
  startWaiting_ = false;
  stoppedBeforeRun_ = true;
  cmdStart->setEnabled(true);
  cmdStop->setEnabled(false);
  setStatus(kPressStart);
}

void frmMain::openSettings() {
  {
    settings::frmSettings dialog(setup_.programFolder, serverSettings_, *setup_.messages, this);
    // When opened from a yield, exec() keeps that yield from returning, so the polling loop stands
    // still until the dialog closes.
    dialog.exec();
  }
  becomeActiveLater();
}

void frmMain::openTest() {
  {
    frmTest dialog(this);
    dialog.exec();
  }
  // If no run is in progress, this starts one, so a test wish just recorded does not wait for the
  // operator to press Start.
  becomeActiveLater();
}

void frmMain::restore() {
  if (unloaded_) return;
  showNormal();
  raise();
  activateWindow();
}

void frmMain::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange || !isMinimized()) return;
  // Only with an icon in a tray to come back from; hidden after the state
  // change has been handled, as hiding inside it confuses some window managers.
  if (tray_->shown()) {
    QTimer::singleShot(0, this, [this] {
      // Asked again because the window may have been restored, or the tray icon lost, before the
      // timer fired.
      if (isMinimized() && tray_->shown()) hide();
    });
  }
}

void frmMain::closeEvent(QCloseEvent* event) {
  event->accept();
  // A second close, such as a signal after Exit, is accepted but must not call programEnds again.
  if (unloaded_) return;
  unloaded_ = true;
  queue::QueueRunning = 0;
  stoppedSinceRun_ = true;
  retryTimer_.stop();
  startWaiting_ = false;
  stoppedBeforeRun_ = true;
  tray_->remove();
  if (setup_.programEnds) setup_.programEnds();
}

}  // namespace quorlin::console
