// server/console/system_tray.h: the program's icon in the notification area.
//
// The icon shows the program icon with the tooltip "Quorlin". A left click
// or a double click restores the main window; a right click opens the menu
// modally at the mouse position, so the queue loop waits at its yield while
// the menu is open. A desktop may have no tray, or gain and lose one while
// the program runs: the icon is shown whenever a tray is there, and whoever
// owns the window is told when the tray goes away.
#pragma once

#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>

class QMenu;

namespace quorlin::console {

class SystemTray : public QObject {
 public:
  // `menu` is not owned and must outlive this object. `restore` runs for a
  // left click and a double click; `trayLost` when a tray that showed the
  // icon goes away.
  SystemTray(QMenu* menu, std::function<void()> restore, std::function<void()> trayLost,
             QObject* parent);

  // Adds the icon: shown now if a tray exists, else as soon as one appears.
  void add();
  // Removes the icon; it does not come back.
  void remove();
  // True while the icon is in a tray, so a hidden window can be restored.
  bool shown() const;

  QSystemTrayIcon& icon() { return icon_; }

 private:
  void poll();
  void activated(QSystemTrayIcon::ActivationReason reason);

  QSystemTrayIcon icon_;
  QTimer poll_;
  QMenu* menu_;
  std::function<void()> restore_;
  std::function<void()> trayLost_;
  bool added_ = false;
};

}  // namespace quorlin::console
