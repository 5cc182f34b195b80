// server/console/program_icon.h: the Quorlin program icon.
//
// One icon with a 32 by 32 and a 16 by 16 image, shown by the main window,
// its imgBlinker picture, the tray icon and the report engine's window.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace quorlin::console {

// The icon with both images. Never null: the images are compiled in.
QIcon programIcon();
// The 32 by 32 image alone.
QPixmap programIcon32();

}  // namespace quorlin::console
