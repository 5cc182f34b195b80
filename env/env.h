// env/env.h: the one seam through which Quorlin reads its clocks and pauses.
//
// The queue loop, the claims' leases, the engine's limits and polls, the
// callers' waits and the tests' stand-in engine read time and sleep through
// the process's Env. Programs run on the real clocks (Env::system()); a test
// installs an Env of its own (ScopedEnv) to make slow work slow on purpose,
// to move a host's clock, or to let a lease run out without waiting for it,
// so that no test depends on how fast the machine counts.
#pragma once

#include <chrono>

namespace quorlin::env {

class Env {
 public:
  virtual ~Env() = default;

  // Monotonic time, for the intervals this process measures itself
  // (deadlines, renewals, how long a lease went unrenewed). Thread-safe.
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Wall-clock time, for what is stored for other processes and hosts to
  // read (time stamps, lease ends). Thread-safe.
  virtual std::chrono::system_clock::time_point wallNow() = 0;
  // Pauses the calling thread for `d`; returns at once when `d` <= 0.
  // Thread-safe.
  virtual void sleepFor(std::chrono::nanoseconds d) = 0;

  // The real clocks and sleeps. Lives for the whole process.
  static Env& system();
};

// The process's Env: Env::system() unless a ScopedEnv installed another.
// Any thread.
Env& current();

// Installs `env` as the process's Env while the object lives, and puts the
// previous one back at its end (tests only). `env` must outlive the object
// and be thread-safe; scopes nest, and are made and ended on one thread
// while no other thread reads the Env through a scope being ended.
class ScopedEnv {
 public:
  explicit ScopedEnv(Env& env);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* previous_;
};

// The shorthands every caller uses.
inline std::chrono::steady_clock::time_point now() { return current().now(); }
inline std::chrono::system_clock::time_point wallNow() { return current().wallNow(); }
inline void sleepFor(std::chrono::nanoseconds d) { current().sleepFor(d); }

}  // namespace quorlin::env
