// server/queue/queue_outage.h: a PostgreSQL queue out of reach, told once
// and tried again with a growing pause.
//
// The loop asks `reachFailure` whether a failure is one of reaching the
// queue. If so it keeps its run (and the engine) and tries the queue again
// after `failed`'s pause: 200 ms, doubled at each failed try up to 30 s, so
// a restart of the cluster is caught at once and a queue that stays away
// costs a try every half minute. The log has one line when the queue is
// lost, one when the kind of failure changes, and one when it is regained;
// the tries in between are quiet. Time is read through env/env.h.
//
// A queue that is wrong rather than down (the server answers and refuses:
// no such database or role, a password or pg_hba.conf refusal, a queue
// without its tables) is tried in the same way, as an administrator may be
// about to create it, but its line is an error rather than a warning and
// the status says "refused". A SQLite queue file is the folder's own: its
// failures end the run as ever.
//
// Threads: one object per run of the loop.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>

namespace quorlin::queue {

enum class ReachFailure {
  Down,   // nothing answered, or the connection dropped
  Wrong,  // the server answered and refused the queue
};

// Whether `e` is a failure to reach the queue and of which kind: a lost
// PostgreSQL connection at any time, any PostgreSQL failure while
// `opening` (before the first pass read the queue); nullopt otherwise.
std::optional<ReachFailure> reachFailure(const std::exception& e, bool opening);

class QueueOutage {
 public:
  static constexpr std::chrono::milliseconds kFirstPause{200};
  static constexpr std::chrono::milliseconds kLongestPause{30000};

  // `queueName` as the log shows it (a URI with its password hidden).
  explicit QueueOutage(std::string queueName) : queue_(std::move(queueName)) {}

  // A try failed with `error` of `kind`: logs queue-lost when the queue was
  // reachable or the kind changed, and returns the pause before the next try.
  std::chrono::milliseconds failed(ReachFailure kind, const std::string& error);

  // The queue answered: logs queue-regained when it was lost, and starts
  // the pauses again from the first.
  void reached();

  bool lost() const { return kind_.has_value(); }

  // The status line while the queue is lost: "The queue URI is out of
  // reach (refused) ...: error; trying again in 30 s".
  std::string status() const;

 private:
  std::string queue_;
  std::optional<ReachFailure> kind_;
  std::string error_;
  std::chrono::steady_clock::time_point since_;
  std::chrono::milliseconds pause_{0};
  int tries_ = 0;
};

}  // namespace quorlin::queue
