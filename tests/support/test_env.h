// tests/support/test_env.h: clocks of the tests' own (env/env.h).
//
// A test that installs one decides how time passes for the code under it:
// work that "takes" a minute on the stand-in takes none, a lease runs out
// when the test moves the clock, a host's wall clock can be an hour ahead.
// Nothing then depends on how fast the machine is.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "env/env.h"

namespace quorlin::testing {

// A clock that moves only when told: by advance(), and by every sleepFor,
// which returns after moving the clock by its length (with a yield of the
// real thread, so a loop that sleeps does not starve the others). Starts at
// the real time of its making; `wallSkew` shifts its wall clock against its
// monotonic one (a host whose clock is off). Thread-safe. Install it with
// env::ScopedEnv, or give it to the objects that take an Env.
class ManualEnv : public env::Env {
 public:
  explicit ManualEnv(std::chrono::seconds wallSkew = std::chrono::seconds(0));

  std::chrono::steady_clock::time_point now() override;
  std::chrono::system_clock::time_point wallNow() override;
  void sleepFor(std::chrono::nanoseconds d) override;

  // Moves both clocks by `d`.
  void advance(std::chrono::nanoseconds d);
  // Time the clock was moved by since it was made.
  std::chrono::nanoseconds elapsed() const { return std::chrono::nanoseconds(offset_.load()); }

 private:
  const std::chrono::steady_clock::time_point steadyStart_;
  const std::chrono::system_clock::time_point wallStart_;
  std::atomic<std::int64_t> offset_{0};  // nanoseconds
};

// A ManualEnv whose clocks also move by `step` at every reading of the
// monotonic clock. Work that reads the clock as it goes (the engine's polls,
// every thousand SQLite instructions; the loop's renewal checks) then "takes"
// time in proportion to the polls it makes, however fast the machine runs
// it, and its first poll comes without anyone moving the clock: a real query
// of a given size lasts the same on this clock everywhere. Thread-safe.
class SteppingEnv : public ManualEnv {
 public:
  explicit SteppingEnv(std::chrono::nanoseconds step) : step_(step) {}
  std::chrono::steady_clock::time_point now() override {
    advance(step_);
    return ManualEnv::now();
  }

 private:
  const std::chrono::nanoseconds step_;
};

// The real clocks, with the wall clock `skew` off (a host set an hour ahead)
// and sleeps as they are. Thread-safe.
class SkewedEnv : public env::Env {
 public:
  explicit SkewedEnv(std::chrono::seconds skew) : skew_(skew) {}
  std::chrono::steady_clock::time_point now() override { return env::Env::system().now(); }
  std::chrono::system_clock::time_point wallNow() override { return env::Env::system().wallNow() + skew_; }
  void sleepFor(std::chrono::nanoseconds d) override { env::Env::system().sleepFor(d); }

 private:
  std::chrono::seconds skew_;
};

}  // namespace quorlin::testing
