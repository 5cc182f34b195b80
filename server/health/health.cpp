#include "server/health/health.h"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "env/env.h"

namespace quorlin::health {
namespace {

std::mutex mutex;
bool readySent = false;
std::string lastStatus;
std::optional<std::chrono::steady_clock::time_point> lastPing;

void send(const std::string& message) { sd_notify(0, message.c_str()); }

}  // namespace

void ready() {
  try {
    std::lock_guard lock(mutex);
    if (readySent) return;
    readySent = true;
    send("READY=1");
  } catch (...) {
  }
}

void status(const std::string& text) {
  try {
    std::lock_guard lock(mutex);
    if (text == lastStatus) return;
    lastStatus = text;
    // One line: systemctl shows STATUS= on one line, and a newline would end
    // the assignment.
    std::string line = text;
    for (char& c : line)
      if (c == '\n' || c == '\r') c = ' ';
    send("STATUS=" + line);
  } catch (...) {
  }
}

void alive() {
  try {
    // Read each time: a service manager sets the interval once, but a test
    // (or a process that unsets it) may change it.
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
    const auto now = env::now();
    std::lock_guard lock(mutex);
    if (lastPing && now - *lastPing < std::chrono::microseconds(usec / 4)) return;
    lastPing = now;
    send("WATCHDOG=1");
  } catch (...) {
  }
}

void stopping() {
  try {
    send("STOPPING=1");
  } catch (...) {
  }
}

}  // namespace quorlin::health
