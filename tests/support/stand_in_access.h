// tests/support/stand_in_access.h: a small stand-in for the report engine
// behind the automation interface (server/queue/access.h). It keeps that
// interface's contract as the engine does: it opens the requester's SQLite
// file for real, holds at most one database and one previewed report, and
// fails where the engine fails (no database open, an unknown report, output
// with nothing previewed). Beyond that it writes a small file for every
// output, records every call, and fails where a test tells it to. It keeps
// a request's terms as the engine does: its reports take `workMs` of the
// process's clock (env/env.h), polling the request's limits, cancel token
// and pump as they go, count `pages` against the page limit, and read the
// request's values. Work can also wait at a gate the test opens.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/queue/access.h"

namespace quorlin::testing {

struct StandInLog {
  std::vector<std::string> calls;       // "OpenCurrentDatabase /x.db", "OutputTo ...", ...
  std::map<std::string, std::string> querySql;  // query name -> SQL last set
  std::set<std::string> queries = {"qryTest", "qrySales", "a", "b"};
  std::set<std::string> reports = {"rptTest", "rptSales"};
  std::map<std::string, std::string> failOn;    // operation name -> error text
  int workMs = 0;  // the env's time each report or export takes
  // When set, each report or export first waits, polling as its work does,
  // until this file exists: a gate the test opens (from another process too).
  std::string gate;
  int pages = 1;   // the pages each report has, against [limits] pages
  std::vector<engine::RequestValues> requests;  // the values of each request begun
  int instances = 0;
  int quits = 0;
  bool visible = false;
};

// Creates an application that records into `log`, which must outlive it.
std::unique_ptr<queue::AccessApplication> makeStandInAccess(StandInLog& log);

// Work of `duration` on the process's clock, as the engine does it: the
// polling point (limits, cancel, pump) every 5 ms of that clock, so a limit
// passed, a stop or a lost claim ends it with the engine's error. With a
// clock of the test's own it takes no real time.
void standInWork(std::chrono::milliseconds duration);

}  // namespace quorlin::testing
