// engine/cancel/cancel.h: stopping a request inside the engine.
//
// The server abandons a report when it is told to stop (Stop, Exit, SIGTERM)
// without waiting for the report's end. The one who runs a request owns a
// Cancel token and opens a CancelScope around the engine's work; the engine
// polls the token of its thread at its one polling point,
// engine::limits::checkpoint() (each row it reads, sorts or lays out, each
// page it assembles or writes), every thousand SQLite instructions
// through limits::interruptQuery and every few tens of milliseconds while a
// PostgreSQL statement waits on its server, and stops with Cancelled.
// The polling point is also where the scope's pump runs, so a program on one
// thread keeps answering its window while a report is made.
//
// Threads: a Cancel may be requested from any thread or from a signal
// handler; a scope and its polls belong to the thread that opened it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>

namespace quorlin::engine {

// Thrown at a polling point once the current token was requested.
class Cancelled : public std::runtime_error {
 public:
  Cancelled();
};

// One request's stop signal. Lock-free; requesting is async-signal-safe.
class Cancel {
 public:
  void request() noexcept { flag_.store(true, std::memory_order_relaxed); }
  bool requested() const noexcept { return flag_.load(std::memory_order_relaxed); }
  // For the next request; only the owner calls it, between requests.
  void reset() noexcept { flag_.store(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> flag_{false};
};

// Makes `cancel` the token this thread's polls read while the scope lives,
// and `pump` what they run at most once every `interval` (not re-entered:
// polls inside the pump only read the token). Scopes nest; the outer one is
// back in force when the inner one ends. `cancel` must outlive the scope.
class CancelScope {
 public:
  explicit CancelScope(const Cancel& cancel, std::function<void()> pump = {},
                       std::chrono::milliseconds interval = std::chrono::milliseconds(40));
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  friend bool cancelRequested();
  const Cancel& cancel_;
  std::function<void()> pump_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point nextPump_;
  bool pumping_ = false;
  CancelScope* outer_;
};

// The polling point: runs the pump when it is due, then tells whether this
// thread's token was requested. false outside every scope. Throws only what
// the pump throws.
bool cancelRequested();

// The polling point for the engine's loops: throws Cancelled when
// cancelRequested().
void throwIfCancelled();

// A progress callback for sqlite3_progress_handler: a nonzero result makes
// SQLite interrupt the statement under way. Never throws.
int interruptWhenCancelled(void*) noexcept;

}  // namespace quorlin::engine
