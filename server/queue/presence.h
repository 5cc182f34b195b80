// server/queue/presence.h: what the loop tells the queue about itself and
// its work: its heartbeat (queuedb/execution_log.h) and the execution record
// of each request it completes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "queuedb/execution_log.h"
#include "queuedb/server_queue.h"

namespace quorlin::queue {

// Seconds since the epoch by this machine's wall clock (env/env.h).
double wallSeconds();

// One server's presence on its queue. Threads: the loop's. Failures: none;
// a beat the queue refuses is left for the next one, since the queue's own
// failures reach the loop by its other calls.
class Presence {
 public:
  // `serverId` is the holder name of the server's claims; `folder` its
  // program folder. Its start is now.
  Presence(std::string serverId, std::string folder);
  // Beats when `now` is true or kBeatSeconds have passed since the last
  // beat, with `inHand` as the request it works on.
  void beat(queuedb::ServerQueue& queue, std::optional<std::int64_t> inHand, bool now = false);
  // The last beat of a run that stopped.
  void stopped(queuedb::ServerQueue& queue);
  // A record of this server for the claimed request, claimed now.
  queuedb::ExecutionRecord record(const queuedb::ClaimedRequest& request) const;

 private:
  queuedb::ServerPresence self_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace quorlin::queue
