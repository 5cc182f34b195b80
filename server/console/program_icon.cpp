#include "server/console/program_icon.h"

namespace quorlin::console {

QIcon programIcon() {
  QIcon icon;
  icon.addPixmap(QPixmap(":/quorlin/quorlin16.xpm"));
  icon.addPixmap(QPixmap(":/quorlin/quorlin32.xpm"));
  return icon;
}

QPixmap programIcon32() { return QPixmap(":/quorlin/quorlin32.xpm"); }

}  // namespace quorlin::console
