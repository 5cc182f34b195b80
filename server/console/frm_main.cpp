#include "server/console/frm_main.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include "config/config.h"
#include "pgsql/pgsql.h"
#include "queuedb/queue_request.h"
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
// The waiting count while no run counts it.
constexpr const char* kNotCounted = "not counted while the queue is stopped";
// The form as designed, in twips; the state panel lies below it.
constexpr int kFormWidth = 4680, kFormHeight = 2025;
constexpr int kMarginLeft = 120, kMarginRight = 105;
}  // namespace

class frmMain::Status : public queue::StatusLine {
 public:
  explicit Status(frmMain& form) : form_(form) {}
  void setStatus(const std::string& text) override { form_.setStatus(text); }
  void requestCompleted(const queue::CompletedRequest& request) override { form_.requestCompleted(request); }
  void setWaiting(std::size_t count) override { form_.setWaiting(QString::number(count)); }
  void testRequestSubmitted(std::optional<std::int32_t> sequence, const std::string& error) override {
    form_.testRequestSubmitted(sequence, error);
  }

 private:
  frmMain& form_;
};

// The loop's turn to the window system: every pending event is handled.
class frmMain::EventYield : public queue::Yield {
 public:
  void yield() override { QCoreApplication::processEvents(QEventLoop::AllEvents); }
};

frmMain::frmMain(ConsoleSetup setup)
    : setup_(std::move(setup)), status_(std::make_unique<Status>(*this)),
      yield_(std::make_unique<EventYield>()) {
  using settings::placeTwips;
  setObjectName("frmMain");
  setWindowTitle("Vantrel - Quorlin (version 2)");
  setWindowIcon(programIcon());
  setFont(settings::formFont(false));
  // Wider at the operator's hand; as high as the panel's wrapped texts need.
  setMinimumWidth(settings::twipsToPixelsX(this, kFormWidth));
  resize(settings::twipsToPixelsX(this, kFormWidth), settings::twipsToPixelsY(this, kFormHeight));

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

  // The state panel: a caption and a value a row, each value wrapped whole
  // and selectable, so an error can be copied.
  panel_ = new QWidget(this);
  panel_->setObjectName("panel");
  auto* grid = new QGridLayout(panel_);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(settings::twipsToPixelsX(this, 120));
  grid->setVerticalSpacing(settings::twipsToPixelsY(this, 45));
  grid->setColumnStretch(1, 1);
  auto row = [&](const char* name, const char* caption, const QString& initial) {
    const int at = grid->rowCount();
    auto* c = new QLabel(caption, panel_);
    c->setFont(settings::formFont(true));
    c->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* v = new QLabel(initial, panel_);
    v->setObjectName(name);
    v->setWordWrap(true);
    v->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    v->setTextFormat(Qt::PlainText);
    v->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(c, at, 0);
    grid->addWidget(v, at, 1);
    return v;
  };
  lblQueue = row("lblQueue", "Queue:", QString());
  lblWaiting = row("lblWaiting", "Waiting:", kNotCounted);
  // Fed by ConsoleSetup::serversAlive (servers_alive.h).
  lblServers = row("lblServers", "Servers alive:", QString());
  lblSuccess = row("lblSuccess", "Last success:", "none yet");
  lblFailure = row("lblFailure", "Last failure:", "none yet");
  cmdSettings = button("cmdSettings", "Settings...", 2280, 780, 1095, 495);
  cmdTest = button("cmdTest", "Test...", 3480, 780, 1095, 495);
  imgBlinker = new QLabel(this);
  imgBlinker->setObjectName("imgBlinker");
  imgBlinker->setPixmap(programIcon32());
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
  context_.settings = &serverSettings_;
  context_.startAccess = windowedFactory(setup_.startAccess, setup_.enginePage);
  context_.status = status_.get();
  context_.yield = yield_.get();
  if (!setup_.serversAlive) setup_.serversAlive = fromHeartbeats(context_.serverId, setup_.programFolder);
  serversTimer_.setInterval(kServersRefresh);
  connect(&serversTimer_, &QTimer::timeout, this, [this] { refreshServers(); });
  relayout();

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

void frmMain::requestCompleted(const queue::CompletedRequest& request) {
  // Local time, in the form of the row's TimeStamp.
  const QString when = QString::fromStdString(queuedb::localTimeStamp()) + "  ";
  const QString what = QString::fromStdString(request.request) + ": ";
  if (request.reportFile) {
    lblSuccess->setText(when + what + QString::fromStdString(*request.reportFile));
  } else {
    lblFailure->setText(when + what + QString::fromStdString(request.error));
  }
  relayout();
  if (testWindow_ && testSequence_ == request.sequence) {
    testWindow_->showOutcome(request, serverSettings_.ReportDirectory);
    testSequence_.reset();
  }
}

void frmMain::setWaiting(const QString& text) {
  if (lblWaiting->text() == text) return;
  lblWaiting->setText(text);
  relayout();
}

void frmMain::testRequestSubmitted(std::optional<std::int32_t> sequence, const std::string& error) {
  if (!testWindow_) return;
  if (sequence) {
    testSequence_ = sequence;
    testWindow_->showQueued(*sequence);
  } else {
    testWindow_->showNotQueued(error);
  }
}

void frmMain::showQueue() {
  // Where the run opens it, read as the loop reads it; a URI's password is
  // hidden (a file path comes back as it stands).
  const std::string url = config::loadConfig(setup_.programFolder).queue.url;
  lblQueue->setText(QString::fromStdString(pgsql::redactedUri(queuedb::queueLocation(setup_.programFolder, url))));
  relayout();
}

void frmMain::refreshServers() {
  QStringList lines;
  try {
    for (const ServerAlive& s : setup_.serversAlive()) lines << QString::fromStdString(s.text);
  } catch (const std::exception& e) {
    lines << QString("not known: ") + e.what();
  }
  const QString text = lines.join('\n');
  if (lblServers->text() == text) return;
  lblServers->setText(text);
  relayout();
}

void frmMain::relayout() {
  using settings::twipsToPixelsX;
  using settings::twipsToPixelsY;
  const int left = twipsToPixelsX(this, kMarginLeft);
  const int inner = width() - left - twipsToPixelsX(this, kMarginRight);
  // The status line keeps its designed place and height and widens with the window.
  lblStatus->resize(inner, lblStatus->height());
  const int top = twipsToPixelsY(this, kFormHeight);
  const int panelHeight = panel_->layout()->totalHeightForWidth(inner);
  panel_->setGeometry(left, top, inner, panelHeight);
  const int wanted = top + panelHeight + twipsToPixelsY(this, 120);
  if (minimumHeight() != wanted || maximumHeight() != wanted) setFixedHeight(wanted);
}

void frmMain::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

void frmMain::load() {
  cmdStart->setEnabled(true);
  cmdStop->setEnabled(false);
  setStatus(kPressStart);
  settings::LoadSettings(setup_.programFolder, serverSettings_, *setup_.messages);
  showQueue();
  refreshServers();
  serversTimer_.start();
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
  queue::RunEnd end = queue::RunEnd::Stopped;
  do {
    startWaiting_ = false;
    stoppedBeforeRun_ = false;
    stoppedSinceRun_ = false;
    yield_->yield();
    if (stoppedBeforeRun_ || unloaded_) break;
    showQueue();  // quorlin.conf is read anew by every run
    end = queue::RunQueue(context_);
    if (!unloaded_) setWaiting(kNotCounted);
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
    settings::placeOnScreen(&dialog, this);
    dialog.exec();
  }
  becomeActiveLater();
}

void frmMain::openTest() {
  // A new test replaces the window of the one before.
  delete testWindow_;
  testWindow_ = nullptr;
  testSequence_.reset();
  auto* dialog = new frmTest(this);
  settings::placeOnScreen(dialog, this);
  const bool asked = dialog->exec() == QDialog::Accepted && !dialog->askedFormat().empty();
  if (!asked || unloaded_) {
    delete dialog;
  } else {
    // Shown again, modeless: the loop must go on to queue and produce the
    // test while the window tells how it goes.
    testWindow_ = dialog;
    // Set only now: ending exec() closes the dialog, which would delete it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QObject::destroyed, this, [this, dialog] {
      if (testWindow_ == dialog) testWindow_ = nullptr;
    });
    dialog->showWaitingToQueue();
    dialog->show();
  }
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
  if (unloaded_) return;
  unloaded_ = true;
  queue::QueueRunning = 0;
  stoppedSinceRun_ = true;
  retryTimer_.stop();
  startWaiting_ = false;
  stoppedBeforeRun_ = true;
  serversTimer_.stop();
  if (testWindow_) testWindow_->close();
  tray_->remove();
  if (setup_.programEnds) setup_.programEnds();
}

}  // namespace quorlin::console
