// tests/console/script.h: drives a GUI test from inside the event loop.
//
// The queue loop runs inside the Start handler and hands control back only
// at its yields, so a test cannot wait in its own code while a run goes on.
// A Script is a list of steps checked by a timer at every turn of whatever
// event loop is running (the loop's yields, a modal dialog's loop): each
// step waits for its condition, then acts. The last step normally ends the
// run, and the test function regains control.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <vector>

namespace quorlin::testing {

class Script : public QObject {
 public:
  // `abort` runs when a step times out, to end the run (e.g. close the window).
  explicit Script(std::function<void()> abort, int stepTimeoutMs = 15000);

  // Waits until `ready` holds, then runs `act` (which may be empty).
  Script& when(QString name, std::function<bool()> ready, std::function<void()> act = {});
  // Runs `act` at the next turn.
  Script& then(QString name, std::function<void()> act);
  // Runs `act` from its own event, for an act that opens a modal dialog or
  // menu: the script goes on ticking inside that dialog's event loop.
  Script& thenLater(QString name, std::function<void()> act);
  // Lets `ms` milliseconds pass.
  Script& pause(QString name, int ms);
  // Records a failure unless `ok` holds at this point.
  Script& check(QString name, std::function<bool()> ok);

  void start();
  bool done() const { return next_ >= steps_.size(); }
  // Every failed check and timeout, in order; empty when all went well.
  const QStringList& failures() const { return failures_; }

 private:
  struct Step {
    QString name;
    std::function<bool()> ready;
    std::function<void()> act;
    int pauseMs = 0;
  };
  void tick();

  std::vector<Step> steps_;
  std::size_t next_ = 0;
  QTimer timer_;
  QElapsedTimer sinceStep_;
  std::function<void()> abort_;
  int stepTimeoutMs_;
  QStringList failures_;
};

}  // namespace quorlin::testing
