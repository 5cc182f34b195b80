// server/console/servers_alive.h: the servers of the console's queue that
// are alive, as the main window lists them.
//
// The window asks a ServersAlive function now and then (at load and every
// kServersRefresh, never once per pass of the loop). The program gives it
// fromHeartbeats, which reads the servers' heartbeats in the queue database;
// tests may give thisServerOnly or a list of their own.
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

// The servers alive on the queue programFolder's quorlin.conf names (read at
// each call, as a run reads it at its start), from their heartbeats
// (queuedb::readServers): "host:pid, folder DIR", with " (this server)" for
// serverId and ", request N" for the request in hand. Before this server's
// first beat has landed it is listed as thisServerOnly lists it. Throws what
// reading the queue throws (the window shows the message).
ServersAlive fromHeartbeats(std::string serverId, std::string programFolder);

}  // namespace quorlin::console
