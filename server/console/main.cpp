// Reports, the Quorlin queue server: the console over the report engine,
// whose prints go to the user's default PDF printer.
#include <QImage>
#include <QPainter>

#include "engine/render/render.h"
#include "server/console/reports_program.h"
#include "server/queue/engine_access.h"

namespace {

// The engine's last page at a size its window can show: 96 pixels an inch.
QImage lastPagePicture(quorlin::queue::AccessApplication& app) {
  const quorlin::pages::Page* page = quorlin::queue::lastLaidOutPage(app);
  if (!page) return {};
  constexpr double kTwipsPerPixel = 15.0;
  QImage image(static_cast<int>(page->widthTwips / kTwipsPerPixel),
               static_cast<int>(page->heightTwips / kTwipsPerPixel), QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.scale(1 / kTwipsPerPixel, 1 / kTwipsPerPixel);
  quorlin::render::paintPage(painter, *page);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  return quorlin::console::runReports(argc, argv, [](const std::string&) {
    quorlin::console::EngineHooks engine;
    engine.startAccess = [] { return quorlin::queue::makeEngineAccess(); };
    engine.lastPage = lastPagePicture;
    return engine;
  });
}
