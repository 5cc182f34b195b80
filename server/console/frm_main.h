// server/console/frm_main.h: frmMain, the console window of Reports.
//
// The window starts, stops and watches the queue polling loop. The loop
// runs inside Start, on the program's only thread; every other event of the
// window, its dialogs and the tray icon is handled at the loop's yields.
// Start is performed by the window itself whenever it becomes the program's
// active window with no run in progress: at the end of loading, and when a
// dialog opened from it closes. A run that ended on a failure starts again by
// itself after quorlin.conf's [queue] retry_seconds, unless Stop came first.
// Below the designed controls a panel shows the state of the queue: its file
// or URI (password hidden), the requests waiting as the loop last counted
// them, the servers alive, and the last success and last failure, each in
// full: the window widens at the operator's hand and grows in height as its
// texts wrap. A test request's outcome is shown in the Test window, which
// stays open (no longer modal, so the loop goes on) until the operator
// closes it.
#pragma once

#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/console/eliding_label.h"
#include "server/console/engine_window.h"
#include "server/console/servers_alive.h"
#include "server/queue/run_queue.h"
#include "server/settings/settings.h"

class QAction;
class QLabel;
class QMenu;
class QPushButton;

namespace quorlin::console {

class SystemTray;

// What the window needs from the program around it.
struct ConsoleSetup {
  // The program folder: REPORTS.DAT, Reportqueue.mdb, Reportqueuearchive.mdb.
  std::string programFolder;
  // Creates the report engine's application for each run.
  queue::AccessFactory startAccess;
  // Optional: the engine's last laid-out page, for its window (HideAccess "No").
  PagePicture enginePage;
  // Where the settings code shows its messages. Not owned; outlives the window.
  settings::MessageSink* messages = nullptr;
  // Called once when the window unloads; the program ends when it returns to
  // its event loop (after a run in progress has finished its pass).
  std::function<void()> programEnds;
  // Optional: sees every status text as it is written.
  std::function<void(const std::string&)> statusObserver;
  // Optional: the servers alive on the queue; fromHeartbeats when unset.
  ServersAlive serversAlive;
};

class frmTest;

class frmMain : public QWidget {
 public:
  explicit frmMain(ConsoleSetup setup);
  ~frmMain() override;

  // The load event: buttons and status, LoadSettings, the start-up window
  // state, show, the tray icon. Start follows once control is back in the
  // event loop (the window has become the program's active window).
  void load();

  // The window's events, as the buttons and menu items call them.
  void start();         // cmdStart: runs the loop until the run ends
  void stop();          // cmdStop: the run ends after its current pass
  void openSettings();  // cmdSettings: frmSettings, modal
  void openTest();      // cmdTest: frmTest, modal
  void restore();       // tray click, double click, mPopRestore
  // The window has become the program's active window: Start, unless a run
  // is in progress or the window has unloaded.
  void becameActive();

  // True from the moment Start begins a run until RunQueue has returned.
  bool runInProgress() const { return runInProgress_; }
  bool unloaded() const { return unloaded_; }
  settings::ServerSettings& serverSettings() { return serverSettings_; }
  SystemTray& tray() { return *tray_; }

  // The controls, by their form names (also their object names).
  QPushButton* cmdStart;
  QPushButton* cmdStop;
  ElidingLabel* lblStatus;
  // The state panel's values (captions beside them), each wrapped whole.
  QLabel* lblQueue;    // the queue's file, or its URI without the password
  QLabel* lblWaiting;  // requests waiting, as the loop last counted them
  QLabel* lblServers;  // the servers alive, one a line
  QLabel* lblSuccess;  // the last request that succeeded, with its file
  QLabel* lblFailure;  // the last request that failed, with its error
  QPushButton* cmdSettings;
  QPushButton* cmdTest;
  QLabel* imgBlinker;
  QMenu* mPopupSys;
  QAction* mPopRestore;
  QAction* mPopExit;
  // The Test window of the last test asked for while it shows its outcome;
  // null otherwise.
  frmTest* testWindow() const { return testWindow_; }

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // The unload: clears QueueRunning, removes the tray icon, ends the program.
  void closeEvent(QCloseEvent* event) override;

 private:
  class Status;
  class EventYield;

  void setStatus(const std::string& text);
  void requestCompleted(const queue::CompletedRequest& request);
  void setWaiting(const QString& text);
  void testRequestSubmitted(std::optional<std::int32_t> sequence, const std::string& error);
  void showQueue();
  void refreshServers();
  // Fits the panel to the window's width and the window's height to the panel.
  void relayout();
  void becomeActiveLater();
  // After a run that a failure ended: the next one, after retry_seconds.
  void scheduleRetry();

  ConsoleSetup setup_;
  settings::ServerSettings serverSettings_;
  std::unique_ptr<Status> status_;
  std::unique_ptr<EventYield> yield_;
  queue::QueueContext context_;
  SystemTray* tray_;
  bool runInProgress_ = false;
  // A Start that came while the previous run was finishing its pass: the
  // new run begins as soon as that one has ended.
  bool startWaiting_ = false;
  // Stop (or unload) came during Start's own yield, before the run began.
  bool stoppedBeforeRun_ = false;
  bool unloaded_ = false;
  // Stop (or unload) came since the current run began: a failure of that
  // run is not retried.
  bool stoppedSinceRun_ = false;
  QTimer retryTimer_;
  QWidget* panel_;
  QTimer serversTimer_;
  frmTest* testWindow_ = nullptr;
  // The request number of the test the Test window waits for.
  std::optional<std::int32_t> testSequence_;
};

}  // namespace quorlin::console
