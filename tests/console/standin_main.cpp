// Reports over the stand-in report engine, for the process tests: the real
// program (window, loop, signals) with an engine whose reports take
// QUORLIN_FAKE_DELAY_MS each, after waiting until the file QUORLIN_FAKE_GATE
// exists when it is named, which logs to QUORLIN_FAKE_LOG and which kills
// the process on opening the report QUORLIN_FAKE_CRASH_REPORT.
#include <cstdlib>

#include "server/console/reports_program.h"
#include "tests/console/fake_access.h"

int main(int argc, char** argv) {
  quorlin::testing::FakeEngine engine;
  if (const char* delay = std::getenv("QUORLIN_FAKE_DELAY_MS")) engine.delayMs = std::atoi(delay);
  if (const char* gate = std::getenv("QUORLIN_FAKE_GATE")) engine.standIn.gate = gate;
  if (const char* log = std::getenv("QUORLIN_FAKE_LOG")) engine.logPath = log;
  if (const char* crash = std::getenv("QUORLIN_FAKE_CRASH_REPORT")) engine.crashOnReport = crash;
  const int status = quorlin::console::runReports(
      argc, argv, [&engine](const std::string&) {
        return quorlin::console::EngineHooks{engine.factory(), {}};
      });
  engine.log("exit " + std::to_string(status));
  return status;
}
