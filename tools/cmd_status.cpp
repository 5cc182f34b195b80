// quorlin status: a queue's depth, the age of its oldest waiting request and
// every server's claims.
#include <iostream>
#include <stdexcept>

#include "decimal/decimal.h"
#include "pgsql/pgsql.h"
#include "queuedb/server_queue.h"
#include "tools/command.h"

namespace quorlin::tools {
namespace {

std::string seconds(double s) { return decimal::fixed(s, 1) + " s"; }

const Registration statusCommand({
    "status",
    "  quorlin status QUEUE\n"
    "      show the queue (a Reportqueue.mdb file or a postgresql:// URI): how many\n"
    "      requests wait, how long the oldest has waited, and each server's claims",
    [](const std::vector<std::string>& args) {
      if (args.size() != 1) throw UsageError("status: which queue? (quorlin status QUEUE)");
      const std::string& queue = args[0];
      const queuedb::QueueStatus s = queuedb::readQueueStatus(queue);
      std::cout << "queue: " << (pgsql::isUri(queue) ? pgsql::redactedUri(queue) : queue) << "\n";
      std::cout << "waiting: " << s.waiting << "\n";
      std::cout << "oldest waiting: "
                << (s.waiting == 0 ? "none" : s.oldestWaitingSeconds ? seconds(*s.oldestWaitingSeconds) : "unknown")
                << "\n";
      std::cout << "claims: " << s.claims.size() << "\n";
      for (const queuedb::ClaimInfo& c : s.claims)
        std::cout << "  " << c.holder << "  request " << c.sequence << "  " << (c.outputFile.empty() ? "-" : c.outputFile)
                  << "  since " << (c.claimedAt.empty() ? "-" : c.claimedAt) << "  "
                  << (c.leaseLeftSeconds >= 0 ? "lease " + seconds(c.leaseLeftSeconds) + " left"
                                              : "lease lapsed " + seconds(-c.leaseLeftSeconds) + " ago")
                  << "\n";
      return 0;
    }});

}  // namespace
}  // namespace quorlin::tools
