// Reports, the Quorlin queue server: the console over the report engine,
// whose prints go to the user's default PDF printer.
#include "server/console/reports_program.h"

#if __has_include("server/queue/engine_access.h")
#include "platform/printers.h"
#include "server/queue/engine_access.h"
#define QUORLIN_HAS_ENGINE 1
#endif

namespace {

quorlin::console::EngineHooks reportEngine(const std::string&) {
  quorlin::console::EngineHooks engine;
#ifdef QUORLIN_HAS_ENGINE
  engine.startAccess = [] {
    return quorlin::queue::makeEngineAccess([](const quorlin::engine::PdfWriterFn& writePdf) {
      quorlin::platform::printToDefaultPrinter(writePdf);
    });
  };
#else
  // Until the engine is part of the tree every run ends with this message.
  engine.startAccess = []() -> std::unique_ptr<quorlin::queue::AccessApplication> {
    throw quorlin::queue::AutomationError("The report engine is not part of this build.");
  };
#endif
  return engine;
}

}  // namespace

int main(int argc, char** argv) { return quorlin::console::runReports(argc, argv, reportEngine); }
