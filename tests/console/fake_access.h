// tests/console/fake_access.h: a stand-in for the report engine's application.
//
// The console's tests drive the real polling loop over real queue databases;
// only the report engine is replaced. The stand-in writes a small file for
// every output, can take its time like a real report, and counts instances
// so a test can prove that two runs never overlap.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/queue/access.h"

namespace quorlin::testing {

struct FakeEngine {
  int delayMs = 0;        // time each report takes (OpenReport, OutputTo, TransferSpreadsheet)
  int created = 0;        // applications created so far
  int live = 0;           // applications not yet destroyed
  int maxLive = 0;        // the most that ever lived at once
  int quits = 0;
  std::vector<std::string> visibleCalls;  // "1" or "0" per setVisible
  std::string logPath;    // when set, one line per event is appended here
  bool failStart = false; // the factory throws, as an engine that cannot start

  // A factory creating applications that report to this object, which must
  // outlive them.
  queue::AccessFactory factory();
  void log(const std::string& line) const;
};

}  // namespace quorlin::testing
