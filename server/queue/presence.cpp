/*
 * Keeps one server's description in self_ and sends it to the queue as a heartbeat, at intervals
 * or on demand. The same description fills the server's part of each execution record.
 */
#include "server/queue/presence.h"

#include <unistd.h>

#include "env/env.h"

namespace quorlin::queue {

double wallSeconds() { return std::chrono::duration<double>(env::wallNow().time_since_epoch()).count(); }

Presence::Presence(std::string serverId, std::string folder) {
  // "alpha:17" gives "alpha"; an id without a colon is taken whole. Must run before serverId is
  // moved from.
  self_.host = serverId.substr(0, serverId.find(':'));
  self_.serverId = std::move(serverId);
  self_.folder = std::move(folder);
  self_.pid = ::getpid();
  self_.startedAt = wallSeconds();
}

void Presence::beat(queuedb::ServerQueue& queue, std::optional<std::int64_t> inHand, bool now) {
  const auto t = env::now();
  // With no successful beat yet, last_ is unset and the beat goes out at once.
  if (!now && last_ && t - *last_ < std::chrono::duration<double>(queuedb::kBeatSeconds)) return;
  self_.requestInHand = inHand;
  try {
    queue.beat(self_);
    // Set only after the queue took the beat, so a failed one is not held back by the interval.
    last_ = t;
  } catch (const std::exception&) {
    // Tried again at the next turn.
  }
}

void Presence::stopped(queuedb::ServerQueue& queue) {
  // Works on a copy, so self_ never carries a stop time.
  queuedb::ServerPresence last = self_;
  last.requestInHand.reset();
  last.stoppedAt = wallSeconds();
  try {
    queue.beat(last);
  } catch (const std::exception&) {
    // Its last sighting ages out instead.
  }
}

queuedb::ExecutionRecord Presence::record(const queuedb::ClaimedRequest& r) const {
  queuedb::ExecutionRecord e;
  e.sequence = r.sequence;
  e.reportName = r.ReportName.value_or("");
  e.reportFormat = r.ReportFormat.value_or("");
  e.databasePath = r.DatabasePath.value_or("");
  e.serverId = self_.serverId;
  e.host = self_.host;
  e.pid = self_.pid;
  e.folder = self_.folder;
  e.claimedAt = wallSeconds();
  return e;
}

}  // namespace quorlin::queue
