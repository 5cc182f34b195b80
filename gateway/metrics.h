// gateway/metrics.h: what GET /metrics tells, in Prometheus' text format.
//
// Gauges of the queue as it stands at the scrape (waiting requests, the age
// of the oldest, completed rows not yet archived), and counters and a
// duration histogram of the requests this gateway queued, since it started.
// Threads: safe from any thread.
#pragma once

#include <memory>
#include <string>

namespace prometheus {
class Registry;
class Counter;
class Gauge;
class Histogram;
}  // namespace prometheus

namespace quorlin::gateway {

// The queue at one moment.
struct QueueState {
  long waiting = 0;
  double oldestWaitingSeconds = 0;  // 0 with nothing waiting
  long done = 0, failed = 0;        // completed rows still in the queue
};

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One request of this gateway completed, `seconds` after it was queued.
  void completed(bool failed, double seconds);

  // The exposition, with the queue's gauges set from `queue`.
  std::string text(const QueueState& queue);

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Gauge *waiting_, *oldest_, *queueDone_, *queueFailed_;
  prometheus::Counter *done_, *failed_;
  prometheus::Histogram* duration_;
};

}  // namespace quorlin::gateway
