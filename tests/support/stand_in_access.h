// tests/support/stand_in_access.h: a small stand-in for the report engine
// behind the automation interface (server/queue/access.h). It keeps that
// interface's contract as the engine does: it opens the requester's SQLite
// file for real, holds at most one database and one previewed report, and
// fails where the engine fails (no database open, an unknown report, output
// with nothing previewed). Beyond that it writes a small file for every
// output, records every call, and fails where a test tells it to.
#pragma once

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
  int instances = 0;
  int quits = 0;
  bool visible = false;
};

// Creates an application that records into `log`, which must outlive it.
std::unique_ptr<queue::AccessApplication> makeStandInAccess(StandInLog& log);

}  // namespace quorlin::testing
