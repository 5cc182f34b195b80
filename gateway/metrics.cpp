/*
 * Keeps the gateway's Prometheus metrics and renders them as text. The constructor registers
 * everything once; completed() then adds to the counters and the histogram as requests finish,
 * while the queue gauges change only when text() is given a fresh QueueState.
 */
#include "gateway/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace quorlin::gateway {

// The families live in the registry, which owns them; the pointers kept
// here are borrowed for the registry's lifetime.
Metrics::Metrics() : registry_(std::make_shared<prometheus::Registry>()) {
  // One family with a state label, so the three gauges appear as series of a single metric.
  auto& queue = prometheus::BuildGauge()
                    .Name("quorlin_queue_requests")
                    .Help("Requests in the queue, by state (completed ones until they are archived)")
                    .Register(*registry_);
  waiting_ = &queue.Add({{"state", "waiting"}});
  queueDone_ = &queue.Add({{"state", "done"}});
  queueFailed_ = &queue.Add({{"state", "failed"}});
  oldest_ = &prometheus::BuildGauge()
                 .Name("quorlin_queue_oldest_waiting_seconds")
                 .Help("How long the oldest waiting request has waited, as far as the gateway knows")
                 .Register(*registry_)
                 .Add({});
  // Counters start at zero with each new Metrics object and only rise, unlike the gauges above,
  // which follow the queue.
  auto& requests = prometheus::BuildCounter()
                       .Name("quorlin_gateway_requests_total")
                       .Help("Requests this gateway queued that completed, by outcome")
                       .Register(*registry_);
  done_ = &requests.Add({{"outcome", "done"}});
  failed_ = &requests.Add({{"outcome", "failed"}});
  // Bounds are in seconds and the exported buckets are cumulative: a request of 3 seconds counts
  // under 5 and all larger bounds.
  duration_ = &prometheus::BuildHistogram()
                   .Name("quorlin_gateway_request_duration_seconds")
                   .Help("From queueing a request to its completion")
                   .Register(*registry_)
                   .Add({}, prometheus::Histogram::BucketBoundaries{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300});
}

Metrics::~Metrics() = default;

void Metrics::completed(bool failed, double seconds) {
  (failed ? failed_ : done_)->Increment();
  // Failed requests enter the same histogram as successful ones.
  duration_->Observe(seconds);
}

std::string Metrics::text(const QueueState& queue) {
  // Gauges are set just before collecting, so the text shows the state passed in.
  waiting_->Set(static_cast<double>(queue.waiting));
  queueDone_->Set(static_cast<double>(queue.done));
  queueFailed_->Set(static_cast<double>(queue.failed));
  oldest_->Set(queue.oldestWaitingSeconds);
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

}  // namespace quorlin::gateway
