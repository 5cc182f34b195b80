/*
 * Builds the functions that list a queue's live servers as display lines, either from a fixed text
 * made once or from heartbeats read anew at each call, where the fixed text fills in for this
 * server.
 */
#include "server/console/servers_alive.h"

#include "config/config.h"
#include "queuedb/execution_log.h"
#include "queuedb/queue_request.h"

namespace quorlin::console {

namespace {

// "host:pid:pidnamespace.random": host and process are what a person tells
// servers apart by.
std::string shortName(const std::string& serverId) {
  // For "vm:7788:40.x" the second colon is at 7, giving "vm:7788"; with fewer than two colons the
  // search ends in npos and the whole id is kept.
  const std::size_t second = serverId.find(':', serverId.find(':') + 1);
  return serverId.substr(0, second);
}

}  // namespace

ServersAlive thisServerOnly(std::string serverId, std::string programFolder) {
  std::string text = shortName(serverId) + ", folder " + programFolder + " (this server)";
  return [text = std::move(text)] { return std::vector<ServerAlive>{{text}}; };
}

ServersAlive fromHeartbeats(std::string serverId, std::string programFolder) {
  return [serverId = std::move(serverId), programFolder = std::move(programFolder)] {
    const std::string url = config::loadConfig(programFolder).queue.url;
    std::vector<ServerAlive> alive;
    bool me = false;
    for (const queuedb::ServerPresence& s : queuedb::readServers(queuedb::queueLocation(programFolder, url), 0)) {
      if (!s.alive) continue;
      std::string text = s.host + ":" + std::to_string(s.pid) + ", folder " + s.folder;
      if (s.requestInHand) text += ", request " + std::to_string(*s.requestInHand);
      if (s.serverId == serverId) {
        text += " (this server)";
        me = true;
      }
      alive.push_back({std::move(text)});
    }
    // Also reached when this server's own row exists but is not alive, since such rows are skipped
    // before the id is compared.
    if (!me) alive.insert(alive.begin(), thisServerOnly(serverId, programFolder)().front());
    return alive;
  };
}

}  // namespace quorlin::console
