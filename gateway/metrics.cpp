/*
 * Builds the Prometheus text of a scrape from two sources: instruments registered once in the
 * constructor and updated in place, and families made afresh from the execution log's totals.
 * completed() and rejectedToken() raise this process's own counters as events happen. text() sets
 * the queue gauges from the state it is given, collects the registry, appends the log's families
 * and serializes the whole. The log's families never enter the registry, so their values come
 * wholly from the QueueState passed in.
 */
#include "gateway/metrics.h"

#include <iterator>
#include <limits>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace quorlin::gateway {
namespace {

// The execution log's totals as counter and histogram families, their
// values the log's own (which never fall), not this process's.
std::vector<prometheus::MetricFamily> logFamilies(const queuedb::LogTotals& log) {
  prometheus::MetricFamily requests{"quorlin_requests_total",
                                    "Requests completed, by outcome kind and format, from the queue's execution log "
                                    "(archiving keeps it)",
                                    prometheus::MetricType::Counter, {}};
  // One total becomes one series. Rows are not merged here, so a format and outcome pair must
  // occur once in the log's totals, or the same series would be written twice.
  for (const queuedb::OutcomeTotal& t : log.outcomes) {
    prometheus::ClientMetric m;
    m.label = {{"format", t.format}, {"outcome", t.outcome}};
    m.counter.value = static_cast<double>(t.count);
    requests.metric.push_back(std::move(m));
  }
  prometheus::MetricFamily render{"quorlin_render_seconds",
                                  "From a server starting a request to its report being written, for the requests done, "
                                  "by format, from the queue's execution log",
                                  prometheus::MetricType::Histogram, {}};
  for (const queuedb::RenderTimes& t : log.renderTimes) {
    prometheus::ClientMetric m;
    m.label = {{"format", t.format}};
    m.histogram.sample_count = static_cast<std::uint64_t>(t.count);
    m.histogram.sample_sum = t.sum;
    // The counts arrive already cumulative and are copied, not summed; count i belongs to bound i.
    // The loop stops at the shorter list: three counts fill the buckets 0.05, 0.1 and 0.25 only.
    for (std::size_t i = 0; i < t.cumulative.size() && i < std::size(kRenderSecondsBounds); ++i)
      m.histogram.bucket.push_back({static_cast<std::uint64_t>(t.cumulative[i]), kRenderSecondsBounds[i]});
    // The last bucket holds every observation, so it must equal sample_count. With a count of 7
    // and 6 in the 300 bucket, one render took longer than 300 seconds.
    m.histogram.bucket.push_back({static_cast<std::uint64_t>(t.count), std::numeric_limits<double>::infinity()});
    render.metric.push_back(std::move(m));
  }
  return {std::move(requests), std::move(render)};
}

}  // namespace

// The families live in the registry, which owns them; the pointers kept
// here are borrowed for the registry's lifetime.
Metrics::Metrics() : registry_(std::make_shared<prometheus::Registry>()) {
  auto& queue = prometheus::BuildGauge()
                    .Name("quorlin_queue_requests")
                    .Help("Requests in the queue, by state (completed ones until they are archived; "
                          "quorlin_requests_total counts them for rates)")
                    .Register(*registry_);
  waiting_ = &queue.Add({{"state", "waiting"}});
  queueDone_ = &queue.Add({{"state", "done"}});
  queueFailed_ = &queue.Add({{"state", "failed"}});
  oldest_ = &prometheus::BuildGauge()
                 .Name("quorlin_queue_oldest_waiting_seconds")
                 .Help("How long the oldest waiting request has waited, as far as the gateway knows")
                 .Register(*registry_)
                 .Add({});
  serversAlive_ = &prometheus::BuildGauge()
                       .Name("quorlin_servers_alive")
                       .Help("Report servers whose heartbeat in the queue is recent")
                       .Register(*registry_)
                       .Add({});
  auto& requests = prometheus::BuildCounter()
                       .Name("quorlin_gateway_requests_total")
                       .Help("Requests this gateway queued that completed, by outcome")
                       .Register(*registry_);
  // Adding both series now makes them show as 0 from the first scrape, so a rate can see the first
  // increment.
  done_ = &requests.Add({{"outcome", "done"}});
  failed_ = &requests.Add({{"outcome", "failed"}});
  auto& rejected = prometheus::BuildCounter()
                       .Name("quorlin_gateway_rejected_tokens_total")
                       .Help("Requests this gateway refused for their bearer token, by reason")
                       .Register(*registry_);
  noToken_ = &rejected.Add({{"reason", "none"}});
  unknownToken_ = &rejected.Add({{"reason", "unknown"}});
  // These bounds are a separate list with the same values as kRenderSecondsBounds; change both
  // together to keep the two histograms comparable.
  duration_ = &prometheus::BuildHistogram()
                   .Name("quorlin_gateway_request_duration_seconds")
                   .Help("From queueing a request to its completion")
                   .Register(*registry_)
                   .Add({}, prometheus::Histogram::BucketBoundaries{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300});
}

Metrics::~Metrics() = default;

// Failed requests are timed as well as done ones, so the histogram's count grows with the sum of
// both counters.
void Metrics::completed(bool failed, double seconds) {
  (failed ? failed_ : done_)->Increment();
  duration_->Observe(seconds);
}

void Metrics::rejectedToken(bool none) { (none ? noToken_ : unknownToken_)->Increment(); }

std::string Metrics::text(const QueueState& queue) {
  // The gauges must be set before Collect(), which copies the values as they are then; a later Set
  // would show only in the next scrape.
  waiting_->Set(static_cast<double>(queue.waiting));
  queueDone_->Set(static_cast<double>(queue.done));
  queueFailed_->Set(static_cast<double>(queue.failed));
  oldest_->Set(queue.oldestWaitingSeconds);
  serversAlive_->Set(static_cast<double>(queue.serversAlive));
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  // The names of these families must differ from the registered ones, since appending does not
  // merge families.
  for (auto& f : logFamilies(queue.log)) families.push_back(std::move(f));
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace quorlin::gateway
