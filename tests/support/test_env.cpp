/*
 * Keeps both clocks as fixed starting points plus one shared atomic offset, so they move together
 * and a sleep takes no real time.
 */
#include "tests/support/test_env.h"

#include <thread>

namespace quorlin::testing {

ManualEnv::ManualEnv(std::chrono::seconds wallSkew)
    : steadyStart_(std::chrono::steady_clock::now()), wallStart_(std::chrono::system_clock::now() + wallSkew) {}

std::chrono::steady_clock::time_point ManualEnv::now() {
  return steadyStart_ + std::chrono::nanoseconds(offset_.load());
}

std::chrono::system_clock::time_point ManualEnv::wallNow() {
  return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          std::chrono::nanoseconds(offset_.load()));
}

void ManualEnv::sleepFor(std::chrono::nanoseconds d) {
  // A zero or negative length leaves the clocks alone, so sleeping cannot turn time back.
  if (d > std::chrono::nanoseconds::zero()) advance(d);
  std::this_thread::yield();
}

void ManualEnv::advance(std::chrono::nanoseconds d) { offset_.fetch_add(d.count()); }

}  // namespace quorlin::testing
