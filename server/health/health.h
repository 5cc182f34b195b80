// server/health/health.h: what systemd sees of the server (Type=notify).
//
// READY=1 once the queue is open, so a unit whose queue cannot be reached
// never shows as started; STATUS= with the waiting requests and the last
// outcome, or why the queue is out of reach; WATCHDOG=1 from the loop's
// turns while the unit asks for pings (WatchdogSec=). Messages go through
// libsystemd's sd_notify to the socket NOTIFY_SOCKET names; without it
// (no service manager, the tests' own runs) every call does nothing.
//
// Threads: any thread; the calls are cheap enough for every turn of the
// loop (sends happen only when something changed, and pings at most every
// quarter of the watchdog's interval, on the env/env.h clock).
#pragma once

#include <string>

namespace quorlin::health {

// READY=1, sent once per process (later calls do nothing). Never throws.
void ready();

// STATUS=text, sent when it differs from the last text sent. Never throws.
void status(const std::string& text);

// WATCHDOG=1 when the unit has a watchdog and a quarter of its interval
// passed since the last ping. Never throws.
void alive();

// STOPPING=1: the server is ending. Never throws.
void stopping();

}  // namespace quorlin::health
