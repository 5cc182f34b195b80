/*
 * Builds a console window on settings written beforehand and plays a script against it. The
 * window's callbacks count and record into the fixture's own members, and run() turns Qt's event
 * loop until script and run have both ended, so a test can then read what was gathered.
 */
#include "tests/console/console_fixture.h"

#include <QDeadlineTimer>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "server/queue/run_queue.h"

namespace quorlin::testing {

void RecordingSink::showMessage(const std::string& text) {
  messages << QString::fromStdString(text);
}

Console::Console(bool withQueue, const std::function<void(settings::ServerSettings&)>& adjust) {
  if (withQueue) folder.createQueue();
  settings::ServerSettings s = folder.settingsHere();
  if (adjust) adjust(s);
  folder.writeSettings(s);
  console::ConsoleSetup setup;
  setup.programFolder = folder.path();
  setup.startAccess = engine.factory();
  setup.messages = &sink;
  setup.programEnds = [this] { ++programEnds; };
  setup.enginePage = [this](queue::AccessApplication&) {
    ++pagePictures;
    QImage page(85, 110, QImage::Format_RGB32);
    page.fill(Qt::white);
    return page;
  };
  setup.statusObserver = [this](const std::string& t) { statuses << QString::fromStdString(t); };
  window = std::make_unique<console::frmMain>(std::move(setup));
}

// The window goes first, while the members its callbacks use still exist, and the two globals are
// reset after it, so nothing it does while closing can leave them changed for the next test.
Console::~Console() {
  window.reset();
  queue::QueueRunning = 0;
  queue::PendingTestFormat.clear();
}

QString Console::status() const { return window->lblStatus->text(); }
bool Console::startEnabled() const { return window->cmdStart->isEnabled(); }
bool Console::stopEnabled() const { return window->cmdStop->isEnabled(); }

bool Console::complete(int sequence) const {
  // A sequence without a row counts as not complete.
  auto r = folder.row(sequence);
  return r && r->complete;
}

// The script starts before the window loads, so it is already under way when the first events are
// handled.
bool Console::run(Script& script, int timeoutMs) {
  script.start();
  window->load();
  QDeadlineTimer deadline(timeoutMs);
  // The run itself happens inside this wait, at the first turn of events.
  while (!(script.done() && !window->runInProgress())) {
    if (deadline.hasExpired()) return false;
    QTest::qWait(10);
  }
  return true;
}

}  // namespace quorlin::testing
