// tests/console/fake_access.h: the shared stand-in engine, as the console's
// tests need it.
//
// Every application is the stand-in of tests/support, wrapped so that its
// reports take their time like real ones, the instances are counted (two
// runs must never overlap) and, for tests of the whole program, each event
// is appended to a log file.
#pragma once

#include <string>

#include "server/queue/access.h"
#include "tests/support/stand_in_access.h"

namespace quorlin::testing {

struct FakeEngine {
  StandInLog standIn;     // what the stand-in recorded
  int delayMs = 0;        // time each report takes (OpenReport, OutputTo, TransferSpreadsheet)
  int created = 0;        // applications created so far
  int live = 0;           // applications not yet destroyed
  int maxLive = 0;        // the most that ever lived at once
  int quits = 0;
  std::vector<std::string> visibleCalls;  // "1" or "0" per setVisible
  std::string logPath;    // when set, one line per event is appended here
  bool failStart = false; // the factory throws, as an engine that cannot start
  std::string crashOnReport;  // opening this report kills the process (SIGKILL)

  // A factory creating applications that report to this object, which must
  // outlive them.
  queue::AccessFactory factory();
  void log(const std::string& line) const;
};

}  // namespace quorlin::testing
