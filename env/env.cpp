/*
 * Keeps one process-wide pointer to the Env in force, at first the real clocks, which current()
 * reads and a ScopedEnv swaps for as long as it lives.
 */
#include "env/env.h"

#include <atomic>
#include <thread>

namespace quorlin::env {
namespace {

class SystemEnv final : public Env {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wallNow() override { return std::chrono::system_clock::now(); }
  void sleepFor(std::chrono::nanoseconds d) override {
    if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
  }
};

SystemEnv systemEnv;
// Atomic, so any thread may call current() during a swap; release and acquire ordering make an
// installed Env's earlier writes visible to its readers.
std::atomic<Env*> installed{&systemEnv};

}  // namespace

Env& Env::system() { return systemEnv; }

Env& current() { return *installed.load(std::memory_order_acquire); }

ScopedEnv::ScopedEnv(Env& env) : previous_(installed.exchange(&env, std::memory_order_acq_rel)) {}

ScopedEnv::~ScopedEnv() { installed.store(previous_, std::memory_order_release); }

}  // namespace quorlin::env
