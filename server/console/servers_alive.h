// server/console/servers_alive.h: the servers of the console's queue that
// are alive, as the main window lists them.
//
// The window asks a ServersAlive function now and then (at load and every
// kServersRefresh, never once per pass of the loop). Until the queue
// database can tell the servers' heartbeats, the program gives the window
// thisServerOnly; a reader of the heartbeats takes its place in
// ConsoleSetup::serversAlive (reports_program.cpp) without the window
// changing.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quorlin::console {

// One server seen alive: what the window shows of it, e.g.
// "vm:7788, folder /var/lib/quorlin (this server)".
struct ServerAlive {
  std::string text;
};

// The servers alive on the window's queue. Called on the window's thread;
// it may read the queue database once. A throw is shown as its message in
// place of the list.
using ServersAlive = std::function<std::vector<ServerAlive>()>;

inline constexpr std::chrono::seconds kServersRefresh{10};

// This server alone: "host:pid, folder DIR (this server)" from its server
// name (queuedb::newServerId) and program folder.
ServersAlive thisServerOnly(std::string serverId, std::string programFolder);

}  // namespace quorlin::console
