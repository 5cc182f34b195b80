/*
 * Runs a list of steps from a 10 ms timer. The builder methods append to one list, and tick()
 * walks it from next_, performing ready steps in a row until one has to wait, runs out of time or
 * the list ends.
 */
#include "tests/console/script.h"

namespace quorlin::testing {

Script::Script(std::function<void()> abort, int stepTimeoutMs)
    : abort_(std::move(abort)), stepTimeoutMs_(stepTimeoutMs) {
  timer_.setInterval(10);
  connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
}

Script& Script::when(QString name, std::function<bool()> ready, std::function<void()> act) {
  steps_.push_back({std::move(name), std::move(ready), std::move(act), 0});
  return *this;
}

Script& Script::then(QString name, std::function<void()> act) {
  return when(std::move(name), [] { return true; }, std::move(act));
}

Script& Script::thenLater(QString name, std::function<void()> act) {
  return then(std::move(name), [act = std::move(act)] { QTimer::singleShot(0, act); });
}

Script& Script::pause(QString name, int ms) {
  // The empty ready function is what marks a step as a pause for tick().
  steps_.push_back({std::move(name), {}, {}, ms});
  return *this;
}

Script& Script::check(QString name, std::function<bool()> ok) {
  return then(name, [this, name, ok = std::move(ok)] {
    if (!ok()) failures_ << "check failed: " + name;
  });
}

void Script::start() {
  next_ = 0;
  sinceStep_.start();
  timer_.start();
}

void Script::tick() {
  // Acting may open a nested event loop (a modal dialog) that ticks again.
  while (next_ < steps_.size()) {
    Step& step = steps_[next_];
    const bool ready = step.ready ? step.ready() : sinceStep_.elapsed() >= step.pauseMs;
    if (!ready) {
      // Pauses fall under this limit too: with 15000, a pause of 20000 fails just after 15
      // seconds.
      if (sinceStep_.elapsed() > stepTimeoutMs_) {
        failures_ << "timed out waiting for: " + step.name;
        next_ = steps_.size();
        timer_.stop();
        if (abort_) abort_();
      }
      return;
    }
    auto act = step.act;
    // Advanced before acting, so a tick from an event loop nested inside act goes on with the
    // following step instead of repeating this one.
    ++next_;
    sinceStep_.restart();
    if (act) act();
  }
  timer_.stop();
}

}  // namespace quorlin::testing
