/*
 * Keeps each thread's innermost open scope in one pointer; the throwing poll and SQLite's callback
 * both go through cancelRequested(), which reads it.
 */
#include "engine/cancel/cancel.h"

#include <utility>

#include "env/env.h"

namespace quorlin::engine {
namespace {
thread_local CancelScope* current = nullptr;
}  // namespace

Cancelled::Cancelled() : std::runtime_error("The report was abandoned because the server is stopping.") {}

CancelScope::CancelScope(const Cancel& cancel, std::function<void()> pump, std::chrono::milliseconds interval)
    : cancel_(cancel), pump_(std::move(pump)), interval_(interval),
      nextPump_(env::now() + interval), outer_(current) {
  current = this;
}

CancelScope::~CancelScope() { current = outer_; }

bool cancelRequested() {
  CancelScope* scope = current;
  if (!scope) return false;
  if (scope->pump_ && !scope->pumping_) {
    const auto now = env::now();
    if (now >= scope->nextPump_) {
      scope->pumping_ = true;
      try {
        scope->pump_();
      } catch (...) {
        // Left set, the flag would keep the pump from running again in this scope; nextPump_ stays
        // past, so the next poll retries.
        scope->pumping_ = false;
        throw;
      }
      scope->pumping_ = false;
      // Counted from the pump's end: at 40 ms, a pump running from 100 to 130 is due again at 170.
      scope->nextPump_ = env::now() + scope->interval_;
    }
  }
  // Read after the pump, so a request made by the pump counts in this same poll.
  return scope->cancel_.requested();
}

void throwIfCancelled() {
  if (cancelRequested()) throw Cancelled();
}

int interruptWhenCancelled(void*) noexcept {
  try {
    return cancelRequested() ? 1 : 0;
  } catch (...) {
    // A pump that fails inside a query stops the query rather than crossing SQLite.
    return 1;
  }
}

}  // namespace quorlin::engine
