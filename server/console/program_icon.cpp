#include "server/console/program_icon.h"

#include <mutex>

// The images live in the console library's resources, which the linker
// leaves out of a program unless something registers them. Outside every
// namespace, because Q_INIT_RESOURCE declares the registering function
// where it stands.
static void registerImages() {
  static std::once_flag once;
  std::call_once(once, [] { Q_INIT_RESOURCE(console); });
}

namespace quorlin::console {

QIcon programIcon() {
  registerImages();
  QIcon icon;
  icon.addPixmap(QPixmap(":/quorlin/quorlin16.xpm"));
  icon.addPixmap(QPixmap(":/quorlin/quorlin32.xpm"));
  return icon;
}

QPixmap programIcon32() {
  registerImages();
  return QPixmap(":/quorlin/quorlin32.xpm");
}

}  // namespace quorlin::console
