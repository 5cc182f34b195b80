// Reports, the Quorlin queue server.
#include "server/console/reports_program.h"

int main(int argc, char** argv) {
  return quorlin::console::runReports(argc, argv, [](const std::string&) {
    quorlin::console::EngineHooks engine;
    engine.startAccess = []() -> std::unique_ptr<quorlin::queue::AccessApplication> {
      throw quorlin::queue::AutomationError("The report engine is not part of this build.");
    };
    return engine;
  });
}
