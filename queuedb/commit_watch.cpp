#include "queuedb/commit_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <string>
#include <thread>

namespace quorlin::queuedb {
namespace {

using Clock = std::chrono::steady_clock;

// How long a write event is followed by re-checks for its commit, and how
// often. A commit becomes visible only once its WAL write is synced
// (synchronous=FULL), and that sync was traced at 2 to 7 ms on the
// development machine under load; a writer descheduled between the two
// (seen: over 20 ms at a load of 20) must not cost the waiter its wake
// either. The re-checks start every 100 us and back off to every 1 ms, so a
// commit is seen within a millisecond of becoming visible (a longer step
// of 5 ms cost a round trip about 3 ms at each of its two wakes), over a
// window of 250 ms, which costs a waiter about 250 cheap reads of a counter
// in shared memory after a write that was no commit.
constexpr auto kCommitWindow = std::chrono::milliseconds(250);
constexpr auto kFirstRecheck = std::chrono::microseconds(100);
constexpr auto kLongestRecheck = std::chrono::microseconds(1000);

}  // namespace

CommitWatch::CommitWatch(sqlite::Database& db, bool enabled) : db_(db), enabled_(enabled) {
  if (enabled) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    watchFiles();
  }
  try {
    seen_ = dataVersion();
  } catch (const std::exception&) {
  }
}

CommitWatch::~CommitWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void CommitWatch::watchFiles() {
  if (fd_ < 0) return;
  const std::string path = db_.path();
  ::inotify_add_watch(fd_, path.c_str(), IN_MODIFY);
  ::inotify_add_watch(fd_, (path + "-wal").c_str(), IN_MODIFY);
  // The -wal file comes and goes with the last connection: its folder tells
  // when it is made again, so the new file is watched too.
  std::string folder = std::filesystem::path(path).parent_path().string();
  ::inotify_add_watch(fd_, folder.empty() ? "." : folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
}

std::int64_t CommitWatch::dataVersion() {
  // Prepared once: a waiter reads it up to every 100 us after a write.
  if (!dataVersion_) dataVersion_.emplace(db_.prepare("PRAGMA data_version"));
  dataVersion_->reset();
  dataVersion_->step();
  const std::int64_t version = dataVersion_->int64(0);
  dataVersion_->reset();
  return version;
}

void CommitWatch::markSeen() {
  try {
    seen_ = dataVersion();
  } catch (const std::exception&) {
  }
}

bool CommitWatch::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  try {
    if (!enabled_) {
      std::this_thread::sleep_until(deadline);
      return changed();
    }
    if (changed()) return true;  // committed before the wait began
    if (fd_ < 0) {
      std::this_thread::sleep_until(deadline);
      return changed();
    }
    const std::string walName = std::filesystem::path(db_.path()).filename().string() + "-wal";
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return changed();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      alignas(inotify_event) char buffer[4096];
      bool walCreated = false;
      for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(at);
          if (event->len > 0 && (event->mask & (IN_CREATE | IN_MOVED_TO)) && walName == event->name)
            walCreated = true;
          at += sizeof(inotify_event) + event->len;
        }
      }
      if (walCreated) watchFiles();
      // The event may come before its commit is visible: look again for a
      // short while before taking it for a write that was no commit.
      const auto windowEnd = std::min(deadline, Clock::now() + kCommitWindow);
      auto recheck = kFirstRecheck;
      do {
        if (changed()) return true;
        std::this_thread::sleep_for(recheck);
        recheck = std::min(recheck * 2, kLongestRecheck);
      } while (Clock::now() < windowEnd);
    }
  } catch (const std::exception&) {
    std::this_thread::sleep_until(deadline);
    return false;
  }
}

bool clientWakeUps() {
  const char* value = std::getenv("QUORLIN_WAKE_UPS");
  return !(value && std::strcmp(value, "off") == 0);
}

}  // namespace quorlin::queuedb
