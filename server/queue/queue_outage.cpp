#include "server/queue/queue_outage.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "env/env.h"
#include "pgsql/pgsql.h"
#include "server/log/log.h"

namespace quorlin::queue {
namespace {

// The refusals of a server that answered a connection: libpq gives no
// SQLSTATE for them, only the server's text. Every other failure of a
// connection (no socket, refused, timed out, a server shutting down or
// starting up, one that terminated the session) is the queue being down.
// A server whose messages are in another language is taken as down: the
// tries are the same, only the word in the log and the status differs.
constexpr std::array<std::string_view, 6> kRefusals = {
    "does not exist", "authentication failed", "pg_hba.conf", "permission denied",
    "not permitted to log in", "password",
};

bool refused(std::string_view message) {
  if (message.find("FATAL:") == std::string_view::npos) return false;
  return std::any_of(kRefusals.begin(), kRefusals.end(),
                     [&](std::string_view r) { return message.find(r) != std::string_view::npos; });
}

const char* word(ReachFailure kind) { return kind == ReachFailure::Wrong ? "refused" : "unreachable"; }

long long count(std::chrono::milliseconds ms) { return static_cast<long long>(ms.count()); }

}  // namespace

std::optional<ReachFailure> reachFailure(const std::exception& e, bool opening) {
  const auto* pg = dynamic_cast<const pgsql::PgError*>(&e);
  if (!pg) return std::nullopt;
  if (pg->connectionLost()) return refused(pg->what()) ? ReachFailure::Wrong : ReachFailure::Down;
  // The server answered a statement while the queue was being opened: its
  // tables, or the rights on them, are not what a queue needs.
  if (opening) return ReachFailure::Wrong;
  return std::nullopt;
}

std::chrono::milliseconds QueueOutage::failed(ReachFailure kind, const std::string& error) {
  const bool first = !kind_;
  if (first) {
    since_ = env::now();
    tries_ = 0;
    pause_ = kFirstPause;
  } else {
    pause_ = std::min(pause_ * 2, kLongestPause);
  }
  ++tries_;
  const bool changed = first || *kind_ != kind;
  kind_ = kind;
  error_ = serverlog::folded(error);
  if (changed)
    serverlog::event(kind == ReachFailure::Wrong ? serverlog::Level::Error : serverlog::Level::Warning,
                     "queue-lost", {{"queue", queue_}, {"state", word(kind)}, {"error", error_}});
  return pause_;
}

void QueueOutage::reached() {
  if (!kind_) return;
  const auto down = std::chrono::duration_cast<std::chrono::milliseconds>(env::now() - since_);
  serverlog::event(serverlog::Level::Notice, "queue-regained",
                   {{"queue", queue_}, {"down_ms", std::to_string(count(down))}, {"tries", std::to_string(tries_)}});
  kind_.reset();
  pause_ = std::chrono::milliseconds(0);
}

std::string QueueOutage::status() const {
  if (!kind_) return "";
  const long long ms = count(pause_);
  const std::string in = ms < 1000 ? std::to_string(ms) + " ms" : std::to_string((ms + 500) / 1000) + " s";
  return "The queue " + queue_ + " is " + word(*kind_) + ": " + error_ + "; trying again in " + in;
}

}  // namespace quorlin::queue
