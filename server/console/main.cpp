// Reports, the Quorlin queue server: the console over the report engine,
// whose prints go to the user's default PDF printer.
#include "server/console/reports_program.h"
#include "server/queue/engine_access.h"

int main(int argc, char** argv) {
  return quorlin::console::runReports(argc, argv, [](const std::string&) {
    quorlin::console::EngineHooks engine;
    engine.startAccess = [] { return quorlin::queue::makeEngineAccess(); };
    return engine;
  });
}
