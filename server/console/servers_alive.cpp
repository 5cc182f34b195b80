#include "server/console/servers_alive.h"

namespace quorlin::console {

ServersAlive thisServerOnly(std::string serverId, std::string programFolder) {
  // "host:pid:pidnamespace.random": host and process are what a person
  // tells servers apart by.
  const std::size_t second = serverId.find(':', serverId.find(':') + 1);
  std::string text = serverId.substr(0, second) + ", folder " + programFolder + " (this server)";
  return [text = std::move(text)] { return std::vector<ServerAlive>{{text}}; };
}

}  // namespace quorlin::console
