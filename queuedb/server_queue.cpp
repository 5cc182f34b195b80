/*
 * Chooses the SQLite or PostgreSQL backend by the form of the location, and makes and judges the
 * names that claims are held under. newServerId and holderIsGone both build on processSpace, so
 * the layout one writes must stay the layout the other takes apart.
 */
#include "queuedb/server_queue.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <sys/stat.h>

#include "pgsql/pgsql.h"
#include "queuedb/pg_queue.h"
#include "queuedb/sqlite_client_queue.h"
#include "queuedb/sqlite_server_queue.h"

namespace quorlin::queuedb {
namespace {

// This machine and process-id space: the host name and the inode of the
// pid namespace, so a process id is only ever judged where it means the
// same process.
std::string processSpace() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  struct stat st {};
  // An unreadable namespace counts as 0, which leaves the host name alone to tell machines apart.
  const unsigned long long ns = ::stat("/proc/self/ns/pid", &st) == 0 ? st.st_ino : 0;
  return std::string(host) + ":" + std::to_string(ns);
}

}  // namespace

std::string newServerId() {
  std::random_device random;
  static const char kDigits[] = "0123456789abcdef";
  std::string tag;
  for (int i = 0; i < 6; ++i) tag += kDigits[random() % 16];
  const std::string space = processSpace();
  const std::string host = space.substr(0, space.rfind(':'));
  return host + ":" + std::to_string(::getpid()) + ":" + space.substr(space.rfind(':') + 1) + "." + tag;
}

bool holderIsGone(const std::string& holder) {
  // host:pid:ns.tag
  const auto first = holder.find(':');
  // A failed search passes npos on, since npos + 1 would wrap to 0 and search from the start
  // again.
  const auto second = holder.find(':', first == std::string::npos ? first : first + 1);
  // Searching after the second colon skips dots in the host: "db.local:412:77.3fa9c0" gives the
  // space "db.local:77".
  const auto dot = holder.find('.', second == std::string::npos ? second : second + 1);
  if (first == std::string::npos || second == std::string::npos || dot == std::string::npos) return false;
  const std::string space = holder.substr(0, first) + ":" + holder.substr(second + 1, dot - second - 1);
  if (space != processSpace()) return false;
  pid_t pid = 0;
  try {
    pid = static_cast<pid_t>(std::stol(holder.substr(first + 1, second - first - 1)));
  } catch (const std::exception&) {
    // Without a usable process id the holder counts as present, so only its lease can end the
    // claim.
    return false;
  }
  // kill treats 0 and negative ids as process groups, so they must not reach it.
  if (pid <= 0 || pid == ::getpid()) return false;
  // Signal 0 only tests for existence. EPERM means the process exists under another user, so ESRCH
  // alone counts as gone.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::unique_ptr<ServerQueue> openServerQueue(const std::string& location, const std::string& holder,
                                             int leaseSeconds, bool wakeUps) {
  if (pgsql::isUri(location)) return openPgServerQueue(location, holder, leaseSeconds, wakeUps);
  return std::make_unique<SqliteServerQueue>(location, holder, leaseSeconds, wakeUps);
}

std::unique_ptr<ClientQueue> openClientQueue(const std::string& location, bool wakeUps) {
  if (pgsql::isUri(location)) return openPgClientQueue(location, wakeUps);
  return std::make_unique<SqliteClientQueue>(location, wakeUps);
}

QueueStatus readQueueStatus(const std::string& location) {
  if (pgsql::isUri(location)) return readPgQueueStatus(location);
  return readSqliteQueueStatus(location);
}

}  // namespace quorlin::queuedb
