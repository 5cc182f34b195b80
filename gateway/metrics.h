// gateway/metrics.h: what GET /metrics tells, in Prometheus' text format.
//
// Gauges of the queue as it stands at the scrape (waiting requests, the age
// of the oldest, completed rows not yet archived, the servers alive by their
// heartbeats); counters and a render-time histogram taken from the queue's
// execution log (queuedb/execution_log.h), which archiving leaves alone, so
// they never fall; and counters and a duration histogram of this gateway's
// own requests and refusals since it started.
//
// `up`, which Prometheus adds to every scrape, says the gateway answered; it
// says nothing of the servers: quorlin_servers_alive does.
//
// Threads: safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "queuedb/execution_log.h"

namespace prometheus {
class Registry;
class Counter;
class Gauge;
class Histogram;
}  // namespace prometheus

namespace quorlin::gateway {

// The buckets of the render-time histogram, in seconds.
inline constexpr double kRenderSecondsBounds[] = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};

// The queue at one moment.
struct QueueState {
  long waiting = 0;
  double oldestWaitingSeconds = 0;  // 0 with nothing waiting
  long done = 0, failed = 0;        // completed rows still in the queue
  long serversAlive = 0;
  queuedb::LogTotals log;  // the execution log's totals
};

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One request of this gateway completed, `seconds` after it was queued.
  void completed(bool failed, double seconds);
  // A request refused for its bearer token: none, or not one of this gateway's.
  void rejectedToken(bool none);

  // The exposition, with the queue's gauges set from `queue`.
  std::string text(const QueueState& queue);

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Gauge *waiting_, *oldest_, *queueDone_, *queueFailed_, *serversAlive_;
  prometheus::Counter *done_, *failed_, *noToken_, *unknownToken_;
  prometheus::Histogram* duration_;
};

}  // namespace quorlin::gateway
