#include "server/console/system_tray.h"

#include <QCursor>
#include <QMenu>

#include "server/console/program_icon.h"

namespace quorlin::console {

namespace {
// How often the tray's presence is checked; a tray that appears is used
// within this time.
constexpr int kPollMs = 1000;
}  // namespace

SystemTray::SystemTray(QMenu* menu, std::function<void()> restore,
                       std::function<void()> trayLost, QObject* parent)
    : QObject(parent), menu_(menu), restore_(std::move(restore)), trayLost_(std::move(trayLost)) {
  icon_.setIcon(programIcon());
  icon_.setToolTip("Quorlin");
  connect(&icon_, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason r) { activated(r); });
  poll_.setInterval(kPollMs);
  connect(&poll_, &QTimer::timeout, this, [this] { poll(); });
}

void SystemTray::add() {
  added_ = true;
  poll();
  poll_.start();
}

void SystemTray::remove() {
  added_ = false;
  poll_.stop();
  icon_.hide();
}

bool SystemTray::shown() const { return added_ && icon_.isVisible(); }

void SystemTray::poll() {
  if (!added_) return;
  const bool available = QSystemTrayIcon::isSystemTrayAvailable();
  if (available && !icon_.isVisible()) {
    icon_.show();
  } else if (!available && icon_.isVisible()) {
    // Hidden now, so that a later tray gets the icon anew.
    icon_.hide();
    if (trayLost_) trayLost_();
  }
}

void SystemTray::activated(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    case QSystemTrayIcon::Trigger:
    case QSystemTrayIcon::DoubleClick:
      if (restore_) restore_();
      break;
    case QSystemTrayIcon::Context: {
      // Opened once the click has been handled: a menu's own event loop
      // inside the tray's mouse handler breaks Qt's mouse bookkeeping.
      const QPoint at = QCursor::pos();
      QTimer::singleShot(0, this, [this, at] {
        if (added_) menu_->exec(at);
      });
      break;
    }
    default:
      break;
  }
}

}  // namespace quorlin::console
