// quorlin status: a queue's depth, the age of its oldest waiting request,
// every server's claims, the servers alive and recently gone, the waiting
// requests oldest first and who made the recent ones.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <stdexcept>

#include "decimal/decimal.h"
#include "pgsql/pgsql.h"
#include "queuedb/execution_log.h"
#include "queuedb/server_queue.h"
#include "tools/command.h"
#include "tools/execution_text.h"

namespace quorlin::tools {
namespace {

// Prints a queue's state as text, gathered in three reads: readQueueStatus for the waiting
// requests and claims, readServers for the servers and readExecutionLog for the finished requests.
// The reads happen one after another, so on a busy queue the sections can show slightly different
// moments. Missing values are printed as "-" or "unknown" in many places, which keeps the lines in
// shape.
constexpr int kRecent = 10;          // recent requests shown
constexpr double kGoneWithin = 3600;  // servers gone at most this long ago are shown

std::string secondsText(double s) { return decimal::fixed(s, 1) + " s"; }

// now must be this machine's clock in seconds since the epoch, the same scale as lastSeen; the
// caller passes one value for all servers.
void printServer(const queuedb::ServerPresence& s, double now) {
  std::cout << "  " << s.serverId << "  host " << s.host << "  pid " << s.pid << "  folder " << s.folder
            << "  started " << localTime(s.startedAt);
  // A server that recorded its stop shows that time; any other shows how long ago it was seen,
  // held at 0 so that a lastSeen slightly ahead of now does not print a negative age.
  if (s.stoppedAt) std::cout << "  stopped " << localTime(s.stoppedAt);
  else std::cout << "  seen " << secondsText(std::max(0.0, now - s.lastSeen)) << " ago";
  // Only a living server has a state to show: the request in its hand, or idle if there is none.
  if (s.alive) std::cout << "  " << (s.requestInHand ? "request " + std::to_string(*s.requestInHand) : "idle");
  std::cout << "\n";
}

const Registration statusCommand({
    "status",
    "  quorlin status QUEUE\n"
    "      show the queue (a Reportqueue.mdb file or a postgresql:// URI): how many\n"
    "      requests wait, how long the oldest has waited, each server's claims, the\n"
    "      servers alive and gone within the hour, the waiting requests oldest first\n"
    "      and which server made each recent request",
    [](const std::vector<std::string>& args) {
      if (args.size() != 1) throw UsageError("status: which queue? (quorlin status QUEUE)");
      const std::string& queue = args[0];
      const queuedb::QueueStatus s = queuedb::readQueueStatus(queue);
      std::cout << "queue: " << shownDatabase(queue) << "\n";
      std::cout << "waiting: " << s.waiting << "\n";
      // Three cases: nothing waits ("none"), the oldest request has an age, or requests wait but
      // no age is known ("unknown").
      std::cout << "oldest waiting: "
                << (s.waiting == 0 ? "none" : s.oldestWaitingSeconds ? secondsText(*s.oldestWaitingSeconds) : "unknown")
                << "\n";
      std::cout << "claims: " << s.claims.size() << "\n";
      // The sign of leaseLeftSeconds picks the wording: 12.5 prints "lease 12.5 s left" and -12.5
      // prints "lease lapsed 12.5 s ago". Zero still counts as left.
      for (const queuedb::ClaimInfo& c : s.claims)
        std::cout << "  " << c.holder << "  request " << c.sequence << "  " << (c.outputFile.empty() ? "-" : c.outputFile)
                  << "  since " << (c.claimedAt.empty() ? "-" : c.claimedAt) << "  "
                  << (c.leaseLeftSeconds >= 0 ? "lease " + secondsText(c.leaseLeftSeconds) + " left"
                                              : "lease lapsed " + secondsText(-c.leaseLeftSeconds) + " ago")
                  << "\n";

      // kGoneWithin is in seconds, and the heading below and the help text both say "within the
      // hour" in fixed words, so a new value means changing those as well.
      const auto servers = queuedb::readServers(queue, kGoneWithin);
      // Ages as the reader judges them: the lastSeen of a server against
      // now plus its age, which readServers measured on the right clock.
      const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      std::size_t alive = 0;
      // The list holds living and gone servers together. Counting the living gives both headings:
      // of 5 servers with 2 alive, 3 are gone.
      for (const auto& server : servers) alive += server.alive ? 1 : 0;
      std::cout << "servers alive: " << alive << "\n";
      for (const auto& server : servers)
        if (server.alive) printServer(server, now);
      std::cout << "servers gone within the hour: " << servers.size() - alive << "\n";
      // A second pass over the same list, so each group keeps the order readServers gave.
      for (const auto& server : servers)
        if (!server.alive) printServer(server, now);

      // waiting is the full count and waitingList may hold fewer. With 120 waiting and 50 listed,
      // the heading adds "the first 50"; when all are listed it adds nothing. The size is cast
      // because waiting is signed.
      std::cout << "waiting requests (oldest first"
                << (s.waiting > static_cast<std::int64_t>(s.waitingList.size())
                        ? ", the first " + std::to_string(s.waitingList.size())
                        : std::string())
                << "):\n";
      for (const auto& w : s.waitingList)
        std::cout << "  request " << w.sequence << "  " << (w.reportName.empty() ? "-" : w.reportName) << "  age "
                  << (w.ageSeconds ? secondsText(*w.ageSeconds) : "unknown") << "  database "
                  << (w.databasePath.empty() ? "-" : shownDatabase(w.databasePath)) << "\n";

      queuedb::LogFilter recent;
      // Only the limit is set; the filter's other fields keep their defaults.
      recent.limit = kRecent;
      std::cout << "recent requests:\n";
      for (const auto& r : queuedb::readExecutionLog(queue, recent))
        std::cout << "  request " << r.sequence << "  " << r.reportName << "  " << r.outcome << "  by "
                  << serverName(r) << (r.folder.empty() ? "" : " (" + r.folder + ")") << "  finished "
                  << localTime(r.finishedAt) << "\n";
      return 0;
    }});

}  // namespace
}  // namespace quorlin::tools
